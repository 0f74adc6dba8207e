// Deterministic noise signals of the tests. Each family keeps its own
// distribution and default level, so every test sees the numbers it was
// written with.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "core/audio.h"

namespace varnel::testing {

namespace gaussian {
// Normal samples of mean 0 and standard deviation `sigma`, drawn from one
// generator seeded with `seed`, channel after channel.
inline AudioBuffer noise(std::size_t channels, std::size_t frames, unsigned seed, double sigma = 0.3) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, sigma);
    AudioBuffer b(channels, frames);
    for (double& v : b.flat()) v = dist(rng);
    return b;
}
}  // namespace gaussian

namespace uniform {
// Samples spread evenly over [-amplitude, amplitude), drawn like gaussian::noise.
inline AudioBuffer noise(std::size_t channels, std::size_t frames, unsigned seed, double amplitude = 0.5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    AudioBuffer b(channels, frames);
    for (double& v : b.flat()) v = dist(rng);
    return b;
}
}  // namespace uniform

namespace enveloped {
// One channel of gaussian::noise under a slow envelope (0.2 .. 1.0), so that
// what is measured from it varies over time.
inline std::vector<double> noise(std::size_t n, unsigned seed, double amplitude = 0.3) {
    const AudioBuffer g = gaussian::noise(1, n, seed, amplitude);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double envelope = 0.6 + 0.4 * std::sin(0.0007 * static_cast<double>(i) + seed);
        x[i] = envelope * g(0, i);
    }
    return x;
}
}  // namespace enveloped

}  // namespace varnel::testing
