// Shared helpers of the renderer tests: a private temporary directory for the
// whole test process, signal makers, and probes of leftover threads and
// scratch directories.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "support/noise.h"
#include "support/process_probes.h"

namespace varnel::testing {

using enveloped::noise;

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
