// Complex products written out for hot loops. The * of std::complex checks
// its result for infinities and NaNs on a slow path; these are the plain four
// products and two sums, each in one fixed order, so that every loop forming
// the same product rounds it the same way, in every clone of a kernel.
#pragma once

#include <complex>

#include "c14/kernel.h"

namespace varnel {

// a b = (ar br - ai bi) + i (ar bi + ai br).
template <class T>
VARNEL_INLINE std::complex<T> product(std::complex<T> a, std::complex<T> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a conj(b) = (ar br + ai bi) + i (ai br - ar bi), of parts kept in separate
// rows: a loop that builds std::complex values from such rows does not
// vectorise.
template <class T>
VARNEL_INLINE void product_conj(T ar, T ai, T br, T bi, T& re, T& im) {
    re = ar * br + ai * bi;
    im = ai * br - ar * bi;
}

}  // namespace varnel
