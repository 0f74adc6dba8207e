// Inverse real transforms of one long power-of-two length for spectra that
// are zero outside a narrow run of bins [lo, hi).
//
// With nfft = R * S and a support of K <= S bins, every residue of a bin
// modulo S holds at most one non-zero bin, so the first stage of a
// decimated inverse is a single twiddle product per bin:
//     x[t1 + R * t2] = c2r_S(h_t1)[t2],   t1 < R, t2 < S,
// where h_t1 is the Hermitian fold of u_t1[k mod S] = c_k * w^(k * t1). The
// rest is R small transforms that stay in cache instead of one large
// memory-bound one. The result equals the full-length unscaled inverse real
// transform (first n samples) to within rounding.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {

class BandInverse {
public:
    using cd = std::complex<double>;

    explicit BandInverse(int64_t nfft);

    // The small transform length for a support [lo, hi), or 0 when the band is
    // too wide to gain from it (or nfft is not a power of two): the caller
    // then runs the full-length inverse.
    std::size_t span(std::size_t lo, std::size_t hi) const;

    // Complex values of workspace that pair() needs at span S, placed after
    // the packed spectra (which take 2 * S values at its start). Together
    // they fit in nfft / 2 + 1 values.
    std::size_t workspace(std::size_t S) const;

    // Packs spectrum times mask over [lo, hi) into out[0 .. hi - lo), in the
    // form pair() reads: bin 0 and bin nfft / 2 keep half their real part only,
    // as the full-length inverse counts them once and ignores their imaginary
    // part.
    void pack(const cd* spectrum, const double* mask, std::size_t lo, std::size_t hi, cd* out) const;

    // a[t], b[t] for t < n: the unscaled inverse real transforms of length
    // nfft of the packed spectra x and y over [lo, hi), at span S = span(lo,
    // hi) > 0. `work` holds at least workspace(S) values, aligned like memory
    // from fft::allocate.
    void pair(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, int64_t n, double* a, double* b,
              cd* work) const;

private:
    // exp(2 pi i m / nfft) from two table look-ups and one product.
    cd twiddle(std::size_t m) const {
        const cd& h = high_[m >> shift_];
        const cd& l = low_[m & low_mask_];
        return {h.real() * l.real() - h.imag() * l.imag(), h.real() * l.imag() + h.imag() * l.real()};
    }

    std::size_t nfft_;
    bool power_of_two_;
    unsigned shift_ = 0;
    std::size_t low_mask_ = 0;
    std::vector<cd> low_;   // exp(2 pi i j / nfft), j < 2^shift
    std::vector<cd> high_;  // exp(2 pi i j 2^shift / nfft)
};

}  // namespace varnel
