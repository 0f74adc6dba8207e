// Synthetic signals for the analysis tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/audio.h"

namespace varnel::testing {

// Builds sample vectors for one channel, shifts them by whole frames and pairs them into
// two-channel buffers. Each generator seeds its own random engine, so a signal depends only on the
// arguments and not on earlier calls.
inline std::vector<double> white_noise(int64_t n, uint64_t seed, double amplitude = 0.3) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> dist(0.0, amplitude);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (double& v : x) v = dist(rng);
    return x;
}

// y[t] = x[t - d]: delayed for d > 0, advanced for d < 0, zeros shifted in.
inline std::vector<double> shifted(const std::vector<double>& x, int64_t d) {
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<double> y(x.size(), 0.0);
    // For five samples and d = 2 this gives 0, 0, x[0], x[1], x[2]; a shift of n or more leaves
    // only zeros.
    for (int64_t t = 0; t < n; ++t)
        if (t - d >= 0 && t - d < n) y[t] = x[t - d];
    return y;
}

// Decaying harmonic notes at random onsets: tonal, with clear attacks.
inline std::vector<double> music_like(int64_t n, int64_t sr, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    // Onsets lie 0.15 to 0.45 s apart while notes last up to 1 s, so notes overlap and are added
    // up. The step is cut to whole frames: sr must be at least 7 to be sure of advancing.
    for (int64_t onset = 0; onset < n; onset += static_cast<int64_t>(sr * (0.15 + 0.3 * u(rng)))) {
        // Whole semitones 0 to 23 above 110 Hz, so up to about 415 Hz.
        const double f0 = 110.0 * std::pow(2.0, std::floor(u(rng) * 24.0) / 12.0);
        const int64_t len = std::min<int64_t>(n - onset, sr);
        for (int64_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / sr;
            double v = 0.0;
            for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
            x[onset + i] += 0.2 * v * std::exp(-t * 6.0);
        }
    }
    return x;
}

// The length comes from left; right must be at least as long, and its surplus is ignored.
inline AudioBuffer stereo(const std::vector<double>& left, const std::vector<double>& right) {
    AudioBuffer b(2, left.size());
    for (std::size_t t = 0; t < left.size(); ++t) {
        b(0, t) = left[t];
        b(1, t) = right[t];
    }
    return b;
}

}  // namespace varnel::testing
