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

}  // namespace varnel
