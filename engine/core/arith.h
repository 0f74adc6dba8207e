// Integer arithmetic that rounds the way the engine's formulas mean it.
#pragma once

#include <cmath>
#include <cstdint>

namespace varnel {

// floor(a / b) for b > 0, also for negative a.
inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// a mod b with a non-negative result for b > 0.
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// ceil(a / b) for b > 0.
inline int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Nearest whole number, halves to even (default rounding mode).
inline double round_half_even(double x) { return std::nearbyint(x); }

// Error-free addition: s + err == a + b exactly (no fused or reordered
// arithmetic allowed, which the build guarantees).
inline void two_sum(double a, double b, double& s, double& err) {
    s = a + b;
    double bb = s - a;
    err = (a - (s - bb)) + (b - bb);
}

}  // namespace varnel
