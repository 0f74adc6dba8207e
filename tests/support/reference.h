// Plain reference versions of operations that tests compare the engine with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::testing {

// Centred mean of `length` (odd) values over the signal mirrored about its ends,
// edge sample repeated, continued with period 2n for windows longer than it.
inline std::vector<double> mirrored_mean_reference(const std::vector<double>& x, int64_t length) {
    const int64_t n = static_cast<int64_t>(x.size());
    const int64_t half = (length - 1) / 2;
    std::vector<double> out(x.size());
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int64_t j = i - half; j <= i + half; ++j) {
            int64_t m = ((j % (2 * n)) + 2 * n) % (2 * n);
            s += x[m < n ? m : 2 * n - 1 - m];
        }
        out[i] = s / static_cast<double>(length);
    }
    return out;
}

// The usage lines of the shipped command line.
inline const std::string kShippedUsage =
    "usage: VARNEL Engine [-h] --mix MIX [--taps TAPS] [--out OUT]\n"
    "                     [--excerpt-start EXCERPT_START]\n"
    "                     [--excerpt-len EXCERPT_LEN]\n"
    "                     [--suggest-excerpt SUGGEST_EXCERPT] [--strict-inputs]\n"
    "                     [--no-report] [--progress-json]\n";

}  // namespace varnel::testing
