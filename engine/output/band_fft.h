// Inverse real transforms of one long length for spectra that are zero
// outside a run of bins [lo, hi).
//
// With nfft = R * S and a support of K <= S bins, every residue of a bin
// modulo S holds at most one non-zero bin, so the first stage of a
// decimated inverse is a single twiddle product per bin:
//     x[t1 + R * t2] = c2r_S(h_t1)[t2],   t1 < R, t2 < S,
// where h_t1 is the Hermitian fold of u_t1[k mod S] = c_k * w^(k * t1). The
// rest is R transforms of length S ("rows") that stay in cache instead of
// one large memory-bound one. The result equals the full-length unscaled
// inverse real transform (first n samples) to within rounding.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "output/twiddle_table.h"
#include "platform/fft.h"

namespace varnel {

class BandInverse {
public:
    using cd = std::complex<double>;

    explicit BandInverse(int64_t nfft);

    int64_t nfft() const { return static_cast<int64_t>(nfft_); }

    // The row length for a support [lo, hi) when the band is narrow enough to
    // gain from rows, else 0 (also when nfft is not a power of two).
    std::size_t span(std::size_t lo, std::size_t hi) const;

    // The row length the report uses for a support [lo, hi): a divisor of
    // nfft of at least hi - lo, twice the smallest while that keeps at least
    // 16 rows; nfft itself (one row) when nfft is not a power of two; 0 for
    // an empty support.
    std::size_t row_span(std::size_t lo, std::size_t hi) const;

    // Complex values of workspace that rows() and pair() need at span S,
    // aligned like memory from fft::allocate.
    std::size_t workspace(std::size_t S) const;

    // Rows written in time order go in groups of this many, so that every
    // group writes whole cache lines of frames.
    static constexpr std::size_t kGroup = 8;

    // Complex values of workspace that rows_in_time_order() needs at span S.
    std::size_t group_workspace(std::size_t S) const;

    // Packs spectrum times mask over [lo, hi) into out[0 .. hi - lo), in the
    // form rows() reads: bin 0 and bin nfft / 2 keep half their real part
    // only, as the full-length inverse counts them once and ignores their
    // imaginary part.
    void pack(const cd* spectrum, const double* mask, std::size_t lo, std::size_t hi, cd* out) const;

    // Rows t1 in [r0, r1) of the inverses of the packed spectra x and y over
    // [lo, hi) at span S (R = nfft / S rows): for every frame f = t1 + R * t2
    // below n, the unscaled inverse real transform of length nfft at f is
    // written to a[t1 * row_step + t2 * col_step] (and of y to b). `work`
    // holds workspace(S) values.
    void rows(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, std::size_t r0,
              std::size_t r1, int64_t n, double* a, double* b, std::size_t row_step, std::size_t col_step,
              cd* work) const;

    // As rows(), with the frames written in time order (a[t1 + R * t2]) by
    // groups of kGroup rows: r0 and R are multiples of kGroup. `work` holds
    // group_workspace(S) values.
    void rows_in_time_order(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, std::size_t r0,
                            std::size_t r1, int64_t n, double* a, double* b, cd* work) const;

    // a[t], b[t] for t < n in time order: all rows at S = span(lo, hi) > 0.
    void pair(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, int64_t n, double* a, double* b,
              cd* work) const;

private:
    // Adds row t1's twiddled bins of x and y into the full spectrum z (S
    // bins) whose inverse complex transform holds the row of x in its real
    // part and that of y in its imaginary part.
    void fold_row(const cd* x, const cd* y, std::size_t lo, std::size_t K, std::size_t S, std::size_t t1, cd* z) const;

    std::size_t nfft_;
    bool power_of_two_;
    TwiddleTable twiddle_;  // exp(2 pi i m / nfft), for a power of two only
};

// The one-sided spectra of two real signals x and y of n samples, zero up to
// nfft, kept as the single complex transform Z of x + iy: X[k] = (Z[k] +
// conj(Z[nfft - k])) / 2, Y[k] = (Z[k] - conj(Z[nfft - k])) / 2i. Z is worked
// out in two passes of short transforms (nfft = N1 * N2): N2 transforms of
// length N1 over the columns of x + iy seen as N1 rows of N2, a twiddle, then
// N1 transforms of length N2 over the rows. It keeps Z as those rows (Z[k1 +
// N1 k2] at row k1, column k2), takes the memory of X and Y together and
// needs no plan of the long length. Equal to the full-length transforms to
// within rounding.
class SpectrumPair {
public:
    using cd = std::complex<double>;

    explicit SpectrumPair(int64_t nfft);

    // Transforms x and y (x.size() == y.size() <= nfft).
    void compute(std::span<const double> x, std::span<const double> y);

    // X and Y times mask over [lo, hi), packed as BandInverse::pack packs them.
    void pack(const double* mask, std::size_t lo, std::size_t hi, cd* x, cd* y) const;

private:
    cd z(std::size_t k) const { return data_[(k % n1_) * n2_ + k / n1_]; }

    std::size_t nfft_, n1_, n2_;
    fft::Buffer<cd> data_;
    // A signal of zeros has a spectrum of zeros: its partner's rounding in Z
    // must not show through.
    bool silent_x_ = false, silent_y_ = false;
    TwiddleTable twiddle_;  // exp(-2 pi i m / nfft), when N1 > 1
};

}  // namespace varnel
