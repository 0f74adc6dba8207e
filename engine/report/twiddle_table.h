// The twiddle factors of one power-of-two transform length nfft without a
// table of nfft values: exp(sign 2 pi i m / nfft) = high[m >> shift] low[m &
// mask], where low holds the first 2^shift factors and high every 2^shift-th
// one (shift is half the bits of nfft), so both tables hold about sqrt(nfft)
// values and a look-up costs one product.
//
// Built once, then only read: look-ups may run on several threads at once.
//
// Failures: the constructor with a length throws bad_alloc when its tables
// cannot be had; look-ups never throw.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "c14/complex_product.h"
#include "c14/kernel.h"

namespace varnel {

class TwiddleTable {
public:
    using cd = std::complex<double>;

    // No factors: nothing may be looked up.
    TwiddleTable() = default;

    // The factors of nfft (a power of two, at least 2) for sign +1 (inverse)
    // or -1 (forward).
    TwiddleTable(std::size_t nfft, double sign);

    // The look-ups through plain pointers, for kernels (which inline no
    // member of std::vector).
    struct View {
        const cd* high;
        const cd* low;
        unsigned shift;
        std::size_t low_mask;
        VARNEL_INLINE cd operator()(std::size_t m) const { return product(high[m >> shift], low[m & low_mask]); }
#if VARNEL_COMPLEX_QUADS
        // The factors of m[0 .. 3] into w, each as operator() gives it.
        VARNEL_INLINE void operator()(const std::size_t* m, ComplexQuad& w) const {
            const double* h = reinterpret_cast<const double*>(high);
            const double* l = reinterpret_cast<const double*>(low);
            const std::size_t h0 = 2 * (m[0] >> shift), h1 = 2 * (m[1] >> shift), h2 = 2 * (m[2] >> shift),
                              h3 = 2 * (m[3] >> shift);
            const std::size_t l0 = 2 * (m[0] & low_mask), l1 = 2 * (m[1] & low_mask), l2 = 2 * (m[2] & low_mask),
                              l3 = 2 * (m[3] & low_mask);
            const ComplexQuad a = {h[h0], h[h0 + 1], h[h1], h[h1 + 1], h[h2], h[h2 + 1], h[h3], h[h3 + 1]};
            const ComplexQuad b = {l[l0], l[l0 + 1], l[l1], l[l1 + 1], l[l2], l[l2 + 1], l[l3], l[l3 + 1]};
            product(a, b, w);
        }
#endif
    };
    VARNEL_INLINE View view() const { return {high_.data(), low_.data(), shift_, low_mask_}; }

    // exp(sign 2 pi i m / nfft) for m < nfft.
    VARNEL_INLINE cd operator()(std::size_t m) const { return view()(m); }

private:
    unsigned shift_ = 0;
    std::size_t low_mask_ = 0;
    std::vector<cd> low_;   // m < 2^shift
    std::vector<cd> high_;  // m = j 2^shift for j < nfft / 2^shift
};

}  // namespace varnel
