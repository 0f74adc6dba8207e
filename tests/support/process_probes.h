// Probes of what a test process leaves behind: scratch directories in the
// temporary directory and named threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tempdir.h"

namespace varnel::testing {

// Names of the entries of `dir` that begin with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

inline std::vector<std::string> scratch_entries() {
    return entries_with_prefix(system_temp_directory(), "varnel-c14-");
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& tid : entries_with_prefix("/proc/self/task", "")) {
        if (tid == "." || tid == "..") continue;
        std::ifstream in("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

inline int threads_named(const std::string& prefix) {
    int n = 0;
    for (const auto& name : thread_names()) n += name.rfind(prefix, 0) == 0;
    return n;
}

// The number of threads named with `prefix`, read again for up to two seconds
// until it is `expected`: a pool's thread takes its name once it first runs,
// which on a busy machine can be a moment after the pool started it.
inline int threads_named_once_settled(const std::string& prefix, int expected) {
    for (int i = 0; i < 2000; ++i) {
        if (threads_named(prefix) == expected) return expected;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threads_named(prefix);
}

// True once no thread's name begins with `prefix`. A joined thread can still be
// listed for a moment after the join returns (the system removes it after
// waking the joiner), so the names are read again for up to two seconds.
inline bool no_threads_named(const std::string& prefix) { return threads_named_once_settled(prefix, 0) == 0; }

}  // namespace varnel::testing
