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
//
// Failures: constructors throw bad_alloc when their tables or arrays cannot
// be had. A transform throws bad_alloc when its plan cannot be made (the
// first transform of its length and layout): BandInverse's
// rows_in_blocks(), rows_kept() and grouped_rows_kept() before they write a
// frame (given memory from fft::allocate); SpectrumPair::compute()
// also when its column block cannot be had, leaving the spectra of no use
// until a compute() succeeds. Nothing else here throws.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fft.h"
#include "report/twiddle_table.h"

namespace varnel {

// A band packed for the row transforms: the spectra x and y over their
// support [lo, hi), hi - lo values each as SpectrumPair::pack leaves them,
// and the row length S they are transformed at (R = nfft / S rows).
struct PackedBand {
    const std::complex<double>* x;
    const std::complex<double>* y;
    std::size_t lo, hi;
    std::size_t S;
};

// Where the frames f < n of a band's two inverses go: x's to a, y's to b.
struct BandFrames {
    double* a;
    double* b;
    int64_t n;
};

// Rows in blocks: the R rows of a band taken kGroup at a time, each block
// holding its rows column after column, the kGroup values of one column (as
// many frames in a row) together. With C columns kept of every row, frame f =
// t1 + R * t2 sits at ((t1 / kGroup) * C + t2) * kGroup + t1 % kGroup. A block
// is written as one run of memory, and a run of frames is read back as a run
// of lines from each block.
struct BlockLayout {
    static constexpr std::size_t kGroup = 8;
    std::size_t R = 0;  // rows, a multiple of kGroup
    std::size_t C = 0;  // columns kept of every row

    // Where value t2 of row t1 (frame t1 + R * t2) sits.
    std::size_t at(std::size_t t1, std::size_t t2) const { return ((t1 / kGroup) * C + t2) * kGroup + t1 % kGroup; }
};

// A band's rows kept as complex values (real: a, imaginary: b): row t1's
// first `columns` values, value t2 being frame t1 + R * t2, at rows + t1 *
// pitch.
struct KeptRows {
    std::complex<double>* rows;
    std::size_t pitch, columns;
};

// Built once per length and then only read: any member may be called from
// several threads at once (the report's row tasks share one), each call with
// a workspace of its own. Calls that write the same band's frames must take
// row ranges that do not overlap.
class BandInverse {
public:
    using cd = std::complex<double>;

    explicit BandInverse(int64_t nfft);

    int64_t nfft() const { return static_cast<int64_t>(nfft_); }

    // The row length the report uses for a support [lo, hi): the smallest
    // power of two of at least hi - lo and at least 64 (a shorter row costs
    // more in calls than in arithmetic), doubled when the double is at most
    // 2048 (a longer row leaves the first-level cache) and leaves at least 16
    // rows, or raised to 65536 from 8192 to 32768 when that leaves at least
    // 16 rows (FFTW's plans of 65536 in place take half the time per value);
    // nfft itself (one row) when that power reaches nfft or nfft is not a
    // power of two; 0 for an empty support.
    std::size_t row_span(std::size_t lo, std::size_t hi) const;

    // Complex values of workspace that rows_kept() needs at span S, aligned like
    // memory from fft::allocate.
    std::size_t workspace(std::size_t S) const;

    // Rows written in blocks are transformed a block at a time.
    static constexpr std::size_t kGroup = BlockLayout::kGroup;

    // Complex values of workspace that rows_in_blocks() needs at span S.
    std::size_t group_workspace(std::size_t S) const;

    // Whether the rows of span S of a band twiddled by blocks are kept as rows
    // (KeptRows; transformed in place) rather than written in blocks.
    static bool keeps_rows(std::size_t S);

    // The pitch of kept rows of `columns` values: whole cache lines.
    static std::size_t kept_pitch(std::size_t columns);

    // Complex values of workspace that grouped_rows_kept() needs at span S.
    std::size_t kept_group_workspace(std::size_t S) const;

    // Rows t1 in [r0, r1) of the inverses of a packed band: for every frame f
    // = t1 + R * t2 below n, the unscaled inverse real transform of length
    // nfft at f (times 0 where the band's x or y is zero throughout), written
    // in blocks (`layout`, R rows of at least ceil(n / R) columns),
    // transformed out of place a block of kGroup rows at a time: r0 and R
    // are multiples of kGroup, and calls that share a band take whole blocks. Every row of a block that holds a frame below
    // n is transformed, and each of the block's first C columns is written
    // whole. `work` holds group_workspace(band.S) values.
    void rows_in_blocks(const PackedBand& band, std::size_t r0, std::size_t r1, const BandFrames& out,
                        const BlockLayout& layout, cd* work) const;

    // The rows t1 in [r0, r1) (with a frame below n) of the inverses of a
    // packed band, each transformed in place in `work` and its first
    // out.columns values kept (real part: a, imaginary part: b, scaled as
    // rows_in_blocks() scales them). rows_kept() looks up each row's
    // twiddles on their own, with workspace(band.S) values of `work`;
    // grouped_rows_kept() works them out as rows_in_blocks() does, by blocks
    // of kGroup rows (r0 and R multiples of kGroup, keeps_rows(band.S)), with
    // kept_group_workspace(band.S) values, and gives rows_in_blocks()'s
    // values.
    void rows_kept(const PackedBand& band, std::size_t r0, std::size_t r1, int64_t n, const KeptRows& out,
                   cd* work) const;
    void grouped_rows_kept(const PackedBand& band, std::size_t r0, std::size_t r1, int64_t n, const KeptRows& out,
                           cd* work) const;

private:
    // Adds row t1's twiddled bins of the band's x and y into the full
    // spectrum z (S bins) whose inverse complex transform holds the row of x
    // in its real part and that of y in its imaginary part.
    void fold_row(const PackedBand& band, std::size_t t1, cd* z) const;

    // Row t1 folded into `row` (S values), transformed there and scaled by
    // the keep factors.
    void row_in_place(const PackedBand& band, std::size_t t1, cd* row, const fft::ComplexInverse& inverse,
                      double keep_a, double keep_b) const;

    // The rows of blocks of kGroup from r0 while below r1 and n, twiddled
    // block by block: block g0's row v is folded into `apart` (or, without
    // it, into row(g0, v)), transformed into row(g0, v) by inverse(folded,
    // row, g0 + v), and done(g0) follows each block. `work` holds three
    // values per bin.
    template <class Row, class Transform, class Done>
    void grouped(const PackedBand& band, std::size_t r0, std::size_t r1, int64_t n, cd* apart, cd* work, Row row,
                 Transform inverse, Done done) const;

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
//
// compute() changes the object and runs alone on it. Once it has returned,
// pack() may be called from several threads at once (the report packs one
// band in pieces side by side), until the next compute().
class SpectrumPair {
public:
    using cd = std::complex<double>;

    explicit SpectrumPair(int64_t nfft);

    // Transforms x and y (x.size() == y.size() <= nfft).
    void compute(std::span<const double> x, std::span<const double> y);

    // X and Y times mask over [lo, hi) into x[0 .. hi - lo) and y[0 .. hi -
    // lo), in the form the row transforms read: bin 0 and bin nfft / 2 keep
    // half their real part only, as the full-length inverse counts them once
    // and ignores their imaginary part.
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
