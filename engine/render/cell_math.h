// Small per-cell helpers shared by the render stages.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

// Marks a hot loop function whose element-wise minima, maxima and clips must
// vectorise. GCC keeps comparisons of floating-point values as branches while
// it assumes that they may trap; the values computed are the same either way
// (IEEE results do not depend on it; only exception flags would).
#if defined(__GNUC__) && !defined(__clang__)
#define VARNEL_VECTOR_LOOP __attribute__((optimize("no-trapping-math")))
#else
#define VARNEL_VECTOR_LOOP
#endif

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

}  // namespace varnel
