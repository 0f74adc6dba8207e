// Test helper: a block run in a forked child, so that what it changes for its
// process (a resource limit, a signal's action) or how it ends stays there.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace varnel::testing {

// Runs `body()` (returning a string) in a forked child and returns what it
// returned; empty when the child ended before it could say anything.
template <class Body>
std::string in_child(Body&& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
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
