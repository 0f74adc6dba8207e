// Test helper: a block run in a forked child whose address space may grow by
// only a little more, to see how a failure to get memory ends.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/descriptors.h"
#include "support/in_child.h"

namespace varnel::testing {

// True in builds whose sanitizer reserves more address space than a small
// limit leaves (the address and the thread sanitizers).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerReservesAddressSpace = true;
#else
inline constexpr bool kSanitizerReservesAddressSpace = kSanitizerBuild;
#endif

// Runs `body()` (returning a string) in a child whose address space may grow
// by `spare` bytes, and returns what it returned.
template <class Body>
std::string in_child_with_little_memory(std::size_t spare, Body&& body) {
    return in_child([&] {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + spare;
        const struct rlimit as = {limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
        return body();
    });
}

}  // namespace varnel::testing
