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

#if defined(__GNUC__)  // GCC and clang
#define VARNEL_COMPLEX_QUADS 1

// Four complex doubles, parts interleaved, as one vector (the compiler splits
// it into what the target has). Loops of complex products on vectors of
// their own: GCC's vectoriser recognises a loop of std::complex products and
// compiles it, for AVX-512, into fused multiply-adds whatever -ffp-contract
// says, so that one version of a kernel would round otherwise than the
// others. Written on vectors, every lane rounds exactly as product() does.
// The helpers take and give vectors by reference: a vector passed by value
// is passed otherwise with and without AVX-512 (GCC's -Wpsabi).
typedef double ComplexQuad __attribute__((vector_size(64)));

VARNEL_INLINE void load_quad(const std::complex<double>* p, ComplexQuad& v) {
    __builtin_memcpy(&v, static_cast<const void*>(p), sizeof v);
}

VARNEL_INLINE void store_quad(const ComplexQuad& v, std::complex<double>* p) {
    __builtin_memcpy(static_cast<void*>(p), &v, sizeof v);
}

// Four values a b into ab, each as product(a, b): (ar br + -(ai bi)) + i
// (ar bi + ai br), the sign applied by an exact multiplication.
VARNEL_INLINE void product(const ComplexQuad& a, const ComplexQuad& b, ComplexQuad& ab) {
    const ComplexQuad sign = {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0};
    const ComplexQuad ar = __builtin_shufflevector(a, a, 0, 0, 2, 2, 4, 4, 6, 6);
    const ComplexQuad ai = __builtin_shufflevector(a, a, 1, 1, 3, 3, 5, 5, 7, 7);
    const ComplexQuad bs = __builtin_shufflevector(b, b, 1, 0, 3, 2, 5, 4, 7, 6);
    ab = ar * b + ai * bs * sign;
}

// The product of four values at a and four at b into four at ab (which may
// be either).
VARNEL_INLINE void product(const std::complex<double>* a, const ComplexQuad& b, std::complex<double>* ab) {
    ComplexQuad va, vab;
    load_quad(a, va);
    product(va, b, vab);
    store_quad(vab, ab);
}
#endif

}  // namespace varnel
