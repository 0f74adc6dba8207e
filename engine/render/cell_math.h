// Small per-cell helpers shared by the render stages.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "c14/kernel.h"

namespace varnel {

// |re + i im| of single-precision parts, correctly rounded to single
// precision (the square root is taken in double, so tiny and huge parts
// neither underflow nor overflow).
VARNEL_INLINE float magnitude(float re, float im) {
    const double r = re;
    const double i = im;
    return static_cast<float>(std::sqrt(r * r + i * i));
}

VARNEL_INLINE float magnitude(std::complex<float> z) { return magnitude(z.real(), z.imag()); }

// |z|^2 with the magnitude and the square both in single precision.
VARNEL_INLINE float squared_magnitude(float re, float im) {
    const float m = magnitude(re, im);
    return m * m;
}

VARNEL_INLINE float squared_magnitude(std::complex<float> z) { return squared_magnitude(z.real(), z.imag()); }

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
