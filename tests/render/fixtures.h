// Shared helpers of the renderer tests: a private temporary directory for the
// whole test process, signal makers, and probes of leftover threads and
// scratch directories.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <string>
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

// A deterministic noisy signal with a slow envelope, so scores vary over time.
inline std::vector<double> noise(std::size_t n, unsigned seed, double amplitude = 0.3) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, amplitude);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double envelope = 0.6 + 0.4 * std::sin(0.0007 * static_cast<double>(i) + seed);
        x[i] = envelope * dist(rng);
    }
    return x;
}

inline std::vector<double> sine(std::size_t n, double hz, int64_t sr, double amplitude) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / static_cast<double>(sr));
    return x;
}

inline std::vector<std::span<const double>> spans(const std::vector<std::vector<double>>& rows) {
    return {rows.begin(), rows.end()};
}

}  // namespace varnel::testing
