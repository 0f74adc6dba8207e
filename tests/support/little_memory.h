// Test helper: a block run in a forked child whose address space may grow by
// only a little more, to see how a failure to get memory ends.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace varnel::testing {

// Runs `body()` (returning a string) in a child whose address space may grow
// by `spare` bytes, and returns what it returned.
template <class Body>
std::string in_child_with_little_memory(std::size_t spare, Body&& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + spare;
        const struct rlimit as = {limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
        const std::string said = body();
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return said;
}

}  // namespace varnel::testing
