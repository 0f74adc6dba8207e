// Small per-cell helpers shared by the render stages.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "core/vector_loop.h"

namespace varnel {

// |z| of a single-precision value, correctly rounded to single precision (the
// square root is taken in double, so tiny and huge parts neither underflow nor
// overflow).
inline float magnitude(std::complex<float> z) {
    const double re = z.real();
    const double im = z.imag();
    return static_cast<float>(std::sqrt(re * re + im * im));
}

// |z|^2 with the magnitude and the square both in single precision.
inline float squared_magnitude(std::complex<float> z) {
    const float m = magnitude(z);
    return m * m;
}

// Fetches the cache lines of `count` elements from p on: rows of a bins x
// frames matrix lie too far apart for the hardware prefetchers.
template <class T>
inline void prefetch_run(const T* p, int64_t count) {
    const char* c = reinterpret_cast<const char*>(p);
    const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
    for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0);
    if (bytes > 0) __builtin_prefetch(c + bytes - 1, 0);
}

}  // namespace varnel
