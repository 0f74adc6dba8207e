#include "report/band_fft.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "c14/complex_product.h"
#include "c14/kernel.h"
#include "platform/fft.h"
#include "report/band_fft_internal.h"

namespace varnel {

namespace {

using cd = std::complex<double>;

// The fewest rows worth the decomposition for band_span(); row_span() widens
// its span only while at least this many rows remain.
constexpr std::size_t kMinRows = 16;

// A span this many times the next power of two above the support: fewer
// bins to twiddle per frame for a slightly longer row transform.
constexpr std::size_t kWiden = 2;

// Shortest row of row_span(): a shorter transform costs more in calls than
// in arithmetic.
constexpr std::size_t kMinRowSpan = 64;

// Longest row that row_span() widens: a longer transform leaves the
// first-level cache and costs more than the bins it saves twiddling.
constexpr std::size_t kMostWidened = 2048;

// Longest transform (a row, or a pass of SpectrumPair) done out of place:
// faster while both arrays stay in cache, and up to this length FFTW's
// in-place plans give the same values but take a buffer from the allocator
// on every call (whose pages the allocator may hand back to the system and
// fault in again each time). Longer ones are transformed in place.
constexpr std::size_t kMostOutOfPlace = 32768;

// Rows of kSlowFrom up to (not including) kFastSpan values are made
// kFastSpan long where that leaves at least kMinRows rows. FFTW's estimated
// plans for complex transforms of 8192 to 32768 values work through strided
// sub-transforms that leave the first-level cache, at about twice the time
// per value and stage of its in-place plan of 65536 values; the longer row
// also leaves fewer bins to twiddle per frame.
constexpr std::size_t kSlowFrom = 8192;
constexpr std::size_t kFastSpan = 65536;

std::size_t next_power_of_two(std::size_t k) {
    std::size_t p = 1;
    while (p < k) p <<= 1;
    return p;
}

std::size_t frame_count(int64_t n) { return static_cast<std::size_t>(std::max<int64_t>(n, 0)); }

// The factor of one of a band's inverses: 0 when every value of c[0 .. K) is
// zero, else 1. A band that is exactly zero is exactly zero in time too, and
// its partner's rounding in the shared complex transform must not show
// through.
double keep_factor(const cd* c, std::size_t K) {
    for (std::size_t j = 0; j < K; ++j)
        if (c[j] != cd(0.0, 0.0)) return 1.0;
    return 0.0;
}

// A transformed row of S values times the keep factors, real parts (a) and
// imaginary parts (b) apart; a factor of 1 changes no value.
void keep_parts(std::complex<double>* row, std::size_t S, double keep_a, double keep_b) {
    if (keep_a == 1.0 && keep_b == 1.0) return;
    double* v = reinterpret_cast<double*>(row);
    for (std::size_t i = 0; i < S; ++i) {
        v[2 * i] *= keep_a;
        v[2 * i + 1] *= keep_b;
    }
}

// Bin 0 and bin nfft / 2 of a band packed over [lo, hi) keep half their real
// part only: the full-length inverse counts them once and ignores their
// imaginary part. Kept out of line: inlined twice into SpectrumPair::pack, it
// stops the compiler from hoisting the silent-signal tests out of the packing
// loop (one copy of the loop per case).
[[gnu::noinline]] void halve_edges(cd* band, std::size_t lo, std::size_t hi, std::size_t nfft) {
    for (const std::size_t edge : {std::size_t{0}, nfft / 2}) {
        if (edge >= lo && edge < hi) band[edge - lo] = cd(0.5 * band[edge - lo].real(), 0.0);
    }
}

// Adds count twiddled bins ux + i uy (interleaved parts) into a row's full
// spectrum at consecutive residues from z on.
VARNEL_KERNEL void fold_direct(const double* __restrict ux, const double* __restrict uy, std::size_t count,
                               double* __restrict z) {
    for (std::size_t j = 0; j < count; ++j) {
        z[2 * j] += ux[2 * j] - uy[2 * j + 1];
        z[2 * j + 1] += ux[2 * j + 1] + uy[2 * j];
    }
}

// Adds the mirror images conj(ux) + i conj(uy) of count bins at consecutive
// residues into a row's full spectrum at the descending residues from z on.
VARNEL_KERNEL void fold_mirror(const double* __restrict ux, const double* __restrict uy, std::size_t count,
                               double* __restrict z) {
    for (std::size_t j = 0; j < count; ++j) {
        z[-2 * static_cast<std::ptrdiff_t>(j)] += ux[2 * j] + uy[2 * j + 1];
        z[1 - 2 * static_cast<std::ptrdiff_t>(j)] += uy[2 * j] - ux[2 * j + 1];
    }
}

// Adds the twiddled bins (ux + i uy, bin j at residue (lo + j) mod S, K <= S)
// into the full spectrum zv of one row, and their mirror images conj(ux) + i
// conj(uy) at S - residue (residue 0 at 0), in two runs of residues each. A
// residue takes at most one bin and one mirror image, and their sum in
// either order is the same, so pieces of a row's bins may be folded in any
// order.
void fold_twiddled(const cd* ux, const cd* uy, std::size_t K, std::size_t lo, std::size_t S, double* zv) {
    const double* x = reinterpret_cast<const double*>(ux);
    const double* y = reinterpret_cast<const double*>(uy);
    const std::size_t r0 = lo % S;
    const std::size_t head = std::min(K, S - r0);  // bins before the residues wrap to 0
    fold_direct(x, y, head, zv + 2 * r0);
    fold_direct(x + 2 * head, y + 2 * head, K - head, zv);
    // Bins [j, j + count) from residue r on.
    auto mirror = [&](std::size_t j, std::size_t r, std::size_t count) {
        if (count == 0) return;
        if (r == 0) {
            fold_mirror(x + 2 * j, y + 2 * j, 1, zv);
            ++j, ++r, --count;
        }
        fold_mirror(x + 2 * j, y + 2 * j, count, zv + 2 * (S - r));
    };
    mirror(0, r0, head);
    mirror(head, 0, K - head);
}

// The bins k = k0 .. k0 + count - 1 of x and y times w^(k t) (table: w^m for
// m < nfft = mask + 1) into ux and uy, four bins at a time on vectors (see
// ComplexQuad: a loop of std::complex products may be fused otherwise).
VARNEL_KERNEL void twiddled_bins(const cd* __restrict x, const cd* __restrict y, std::size_t k0, std::size_t t,
                                 std::size_t mask, TwiddleTable::View table, std::size_t count, cd* __restrict ux,
                                 cd* __restrict uy) {
    // m = k t mod nfft, bin by bin.
    std::size_t m = (k0 * t) & mask;
    const std::size_t step = t & mask;
    std::size_t j = 0;
#if VARNEL_COMPLEX_QUADS
    std::size_t at[4];
    ComplexQuad w;
    for (; j + 4 <= count; j += 4) {
        for (std::size_t u = 0; u < 4; ++u, m = (m + step) & mask) at[u] = m;
        table(at, w);
        product(x + j, w, ux + j);
        product(y + j, w, uy + j);
    }
    if (j < count) {
        // The last one to three bins in a quad padded with zeros.
        std::size_t rest[4] = {};
        alignas(64) cd px[4] = {}, py[4] = {};
        for (std::size_t u = 0; j + u < count; ++u, m = (m + step) & mask) {
            rest[u] = m;
            px[u] = x[j + u];
            py[u] = y[j + u];
        }
        table(rest, w);
        product(px, w, px);
        product(py, w, py);
        std::copy(px, px + (count - j), ux + j);
        std::copy(py, py + (count - j), uy + j);
    }
#else
    for (; j < count; ++j, m = (m + step) & mask) {
        const cd w = table(m);
        ux[j] = product(x[j], w);
        uy[j] = product(y[j], w);
    }
#endif
}

// One full complex spectrum per row of a group. Rows lie a cache line more
// than S apart, so that the group's rows do not share cache sets.
std::size_t group_row(std::size_t S) { return S + 4; }

// Short rows are transformed out of place into a second set of rows.
bool out_of_place(std::size_t S) { return S <= kMostOutOfPlace; }

}  // namespace

BandInverse::BandInverse(int64_t nfft)
    : nfft_(static_cast<std::size_t>(std::max<int64_t>(nfft, 0))),
      power_of_two_(nfft >= 2 && (nfft & (nfft - 1)) == 0) {
    if (power_of_two_) twiddle_ = TwiddleTable(nfft_, 1.0);
}

std::size_t BandInverse::row_span(std::size_t lo, std::size_t hi) const {
    if (hi <= lo) return 0;
    if (!power_of_two_) return nfft_;
    const std::size_t S = std::max(next_power_of_two(hi - lo), kMinRowSpan);
    if (S >= nfft_) return nfft_;
    if (S * kWiden <= std::min(kMostWidened, nfft_ / kMinRows)) return S * kWiden;
    if (S >= kSlowFrom && S < kFastSpan && kFastSpan <= nfft_ / kMinRows) return kFastSpan;
    return S;
}

// One full complex spectrum, transformed in place.
std::size_t BandInverse::workspace(std::size_t S) const { return group_row(S); }

std::size_t BandInverse::group_workspace(std::size_t S) const {
    // The group's rows, one more row to fold into, and three values per bin
    // (at most S bins).
    return (kGroup + 1) * group_row(S) + 3 * S;
}

void BandInverse::fold_row(const PackedBand& band, std::size_t t1, cd* z) const {
    // Z[r] += u_a + i u_b and Z[S - r] += conj(u_a) + i conj(u_b), u = c_k w^(k t1)
    // for bin k of residue r (see rows_in_blocks), a piece of the bins at a
    // time.
    constexpr std::size_t kPiece = 512;
    alignas(64) cd ux[kPiece], uy[kPiece];
    const std::size_t K = band.hi - band.lo;
    const TwiddleTable::View table = twiddle_.view();
    double* zv = reinterpret_cast<double*>(z);
    for (std::size_t j0 = 0; j0 < K; j0 += kPiece) {
        const std::size_t count = std::min(kPiece, K - j0);
        if (t1 == 0) {
            std::copy(band.x + j0, band.x + j0 + count, ux);
            std::copy(band.y + j0, band.y + j0 + count, uy);
        } else {
            twiddled_bins(band.x + j0, band.y + j0, band.lo + j0, t1, nfft_ - 1, table, count, ux, uy);
        }
        fold_twiddled(ux, uy, count, band.lo + j0, band.S, zv);
    }
}

void BandInverse::row_in_place(const PackedBand& band, std::size_t t1, cd* row, const fft::ComplexInverse& inverse,
                               double keep_a, double keep_b) const {
    std::memset(static_cast<void*>(row), 0, band.S * sizeof(cd));
    fold_row(band, t1, row);
    inverse(row, row);
    keep_parts(row, band.S, keep_a, keep_b);
}

namespace {

// Eight values to a 64-byte aligned line that nothing reads soon: past the caches.
VARNEL_INLINE void store_line(double* dst, const double* v) {
#if defined(__SSE2__)
    for (int i = 0; i < 8; i += 2) _mm_stream_pd(dst + i, _mm_set_pd(v[i + 1], v[i]));
#else
    for (int i = 0; i < 8; ++i) dst[i] = v[i];
#endif
}

// Zeroes the values of a row's full spectrum (S values) that
// fold_twiddled() writes for K bins from lo: residues lo .. lo + K - 1 and
// their mirror images, two runs modulo S. The rest stays zero.
void clear_folded(cd* z, std::size_t lo, std::size_t K, std::size_t S) {
    const std::size_t smask = S - 1;
    const std::size_t count = std::min(K, S);
    auto clear = [&](std::size_t start) {
        const std::size_t head = std::min(count, S - start);
        std::memset(static_cast<void*>(z + start), 0, head * sizeof(*z));
        std::memset(static_cast<void*>(z), 0, (count - head) * sizeof(*z));
    };
    clear(lo & smask);
    clear((S - ((lo + K - 1) & smask)) & smask);
}

// The next row's twiddled bins: each times its step w^k, four at a time on
// vectors (see twiddled_bins()).
VARNEL_KERNEL void advance_row(cd* __restrict ux, cd* __restrict uy, const cd* __restrict step, std::size_t K) {
    std::size_t j = 0;
#if VARNEL_COMPLEX_QUADS
    ComplexQuad s;
    for (; j + 4 <= K; j += 4) {
        load_quad(step + j, s);
        product(ux + j, s, ux + j);
        product(uy + j, s, uy + j);
    }
    if (j < K) {
        alignas(64) cd px[4] = {}, py[4] = {}, ps[4] = {};
        std::copy(ux + j, ux + K, px);
        std::copy(uy + j, uy + K, py);
        std::copy(step + j, step + K, ps);
        load_quad(ps, s);
        product(px, s, px);
        product(py, s, py);
        std::copy(px, px + (K - j), ux + j);
        std::copy(py, py + (K - j), uy + j);
    }
#else
    for (; j < K; ++j) {
        ux[j] = product(ux[j], step[j]);
        uy[j] = product(uy[j], step[j]);
    }
#endif
}

// The first `count` values of a transformed row where it is kept (a line
// aligned start), whole lines past the caches.
void keep_row(const cd* from, cd* to, std::size_t count) {
    const double* f = reinterpret_cast<const double*>(from);
    double* t = reinterpret_cast<double*>(to);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) store_line(t + 2 * i, f + 2 * i);
    for (; i < count; ++i) to[i] = from[i];
}

// Where a block of transformed rows goes.
struct GroupOut {
    const double* done;  // row v's values at done + 2 * v * P (real: a, imaginary: b)
    std::size_t P, C;
    double keep_a, keep_b;
    double *a, *b;
};

// The block of rows g0 .. g0 + kGroup - 1: column by column, the column's
// values of a and of b, one whole line each, written in order.
VARNEL_KERNEL void store_group(const GroupOut& o, std::size_t g0) {
    constexpr std::size_t kGroup = BandInverse::kGroup;
    double* da = o.a + g0 * o.C;
    double* db = o.b + g0 * o.C;
    const double* done = o.done;
    alignas(64) double la[kGroup], lb[kGroup];
    for (std::size_t t2 = 0; t2 < o.C; ++t2) {
        for (std::size_t v = 0; v < kGroup; ++v) {
            la[v] = done[2 * (v * o.P + t2)] * o.keep_a;
            lb[v] = done[2 * (v * o.P + t2) + 1] * o.keep_b;
        }
        store_line(da + kGroup * t2, la);
        store_line(db + kGroup * t2, lb);
    }
}

}  // namespace

template <class Row, class Transform, class Done>
void BandInverse::grouped(const PackedBand& band, std::size_t r0, std::size_t r1, int64_t n, cd* apart, cd* work,
                          Row row, Transform inverse, Done done) const {
    // Both signals through one complex inverse per row: the full spectrum of
    // row t1 is Z[r] = u_a[r] + i u_b[r] and Z[S - r] = conj(u_a[r]) + i
    // conj(u_b[r]) summed over the band's bins (residue r), whose inverse
    // holds a in its real part and b in its imaginary part.
    const std::size_t S = band.S, lo = band.lo;
    const bool outside = apart != nullptr;
    const std::size_t frames = frame_count(n);
    const std::size_t K = band.hi - lo;
    const std::size_t mask = nfft_ - 1;
    // Per bin its current twiddled values and its step.
    cd* ux = work;
    cd* uy = ux + K;
    cd* step = uy + K;
    for (std::size_t j = 0; j < K; ++j) step[j] = twiddle_((lo + j) & mask);
    bool cleared = false;  // `apart` holds zeros but for the last fold
    for (std::size_t g0 = r0; g0 < r1 && g0 < frames; g0 += kGroup) {
        // Bin k of row g0 + v takes w^(k g0) w^(k v): one twiddle for the
        // block's first row, then a product by w^k per row.
        twiddled_bins(band.x, band.y, lo, g0, mask, twiddle_.view(), K, ux, uy);
        for (std::size_t v = 0; v < kGroup; ++v) {
            cd* out = row(g0, v);
            cd* spectrum = outside ? apart : out;
            // Out of place, the folded row keeps its zeros between rows:
            // only what the last fold wrote is cleared.
            if (outside && cleared)
                clear_folded(spectrum, lo, K, S);
            else
                std::memset(static_cast<void*>(spectrum), 0, S * sizeof(cd));
            cleared = outside;
            fold_twiddled(ux, uy, K, lo, S, reinterpret_cast<double*>(spectrum));
            inverse(spectrum, out, g0 + v);
            if (v + 1 < kGroup) advance_row(ux, uy, step, K);
        }
        done(g0);
    }
}

void BandInverse::rows_in_blocks(const PackedBand& band, std::size_t r0, std::size_t r1, const BandFrames& out,
                                 const BlockLayout& layout, cd* work) const {
    const std::size_t S = band.S;
    if (S == 0 || band.hi <= band.lo || !power_of_two_) return;
    const std::size_t K = band.hi - band.lo;
    const std::size_t P = group_row(S);
    // Workspace: the block's transformed rows, the row being folded, then the
    // twiddles.
    cd* done = work;
    cd* apart = work + kGroup * P;
    cd* twiddles = apart + P;
    const fft::ComplexInverse inverse(S, /*in_place=*/false);
    const GroupOut o{reinterpret_cast<const double*>(done), P, layout.C, keep_factor(band.x, K),
                     keep_factor(band.y, K), out.a, out.b};
    grouped(
        band, r0, r1, out.n, apart, twiddles, [&](std::size_t, std::size_t v) { return done + v * P; },
        [&](cd* spectrum, cd* row, std::size_t) { inverse(spectrum, row); }, [&](std::size_t g0) { store_group(o, g0); });
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

void BandInverse::rows_kept(const PackedBand& band, std::size_t r0, std::size_t r1, int64_t n, const KeptRows& out,
                            cd* work) const {
    const std::size_t S = band.S;
    if (S == 0 || band.hi <= band.lo) return;
    const fft::ComplexInverse inverse(S, /*in_place=*/true);
    const std::size_t frames = frame_count(n);
    const double keep_a = keep_factor(band.x, band.hi - band.lo);
    const double keep_b = keep_factor(band.y, band.hi - band.lo);
    for (std::size_t t1 = r0; t1 < r1 && t1 < frames; ++t1) {
        row_in_place(band, t1, work, inverse, keep_a, keep_b);
        keep_row(work, out.rows + t1 * out.pitch, out.columns);
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

void BandInverse::grouped_rows_kept(const PackedBand& band, std::size_t r0, std::size_t r1, int64_t n,
                                    const KeptRows& out, cd* work) const {
    const std::size_t S = band.S;
    if (S == 0 || band.hi <= band.lo || !power_of_two_) return;
    const std::size_t K = band.hi - band.lo;
    const double keep_a = keep_factor(band.x, K), keep_b = keep_factor(band.y, K);
    const fft::ComplexInverse inverse(S, /*in_place=*/true);
    // Workspace: the row being transformed, then the twiddles.
    cd* row = work;
    grouped(
        band, r0, r1, n, nullptr, work + group_row(S), [&](std::size_t, std::size_t) { return row; },
        [&](cd* spectrum, cd* into, std::size_t t1) {
            inverse(spectrum, into);
            keep_parts(into, S, keep_a, keep_b);
            keep_row(into, out.rows + t1 * out.pitch, out.columns);
        },
        [](std::size_t) {});
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

bool BandInverse::keeps_rows(std::size_t S) { return !out_of_place(S); }

std::size_t BandInverse::kept_pitch(std::size_t columns) { return (columns + 3) / 4 * 4; }

std::size_t BandInverse::kept_group_workspace(std::size_t S) const { return group_row(S) + 3 * S; }

std::size_t band_span(const BandInverse& inverse, std::size_t lo, std::size_t hi) {
    const auto nfft = static_cast<std::size_t>(inverse.nfft());
    if (nfft < 2 || (nfft & (nfft - 1)) != 0 || hi <= lo) return 0;
    const std::size_t most = nfft / kMinRows;
    std::size_t S = std::max<std::size_t>(next_power_of_two(hi - lo), 4);
    if (S > most) return 0;
    S = std::min(S * kWiden, most);
    return S;
}

void pack_band(const BandInverse& inverse, const cd* spectrum, const double* mask, std::size_t lo, std::size_t hi,
               cd* out) {
    const double* s = reinterpret_cast<const double*>(spectrum);
    double* o = reinterpret_cast<double*>(out);
    for (std::size_t j = lo; j < hi; ++j) {
        const double m = mask[j - lo];
        o[2 * (j - lo)] = s[2 * j] * m;
        o[2 * (j - lo) + 1] = s[2 * j + 1] * m;
    }
    halve_edges(out, lo, hi, static_cast<std::size_t>(inverse.nfft()));
}

void inverse_pair(const BandInverse& inverse, const PackedBand& band, const BandFrames& out, cd* work) {
    const std::size_t R = static_cast<std::size_t>(inverse.nfft()) / band.S;
    const std::size_t frames = frame_count(out.n);
    const std::size_t columns = (frames + R - 1) / R;
    const std::size_t pitch = BandInverse::kept_pitch(columns);
    auto kept = fft::allocate<cd>(R * pitch);
    inverse.rows_kept(band, 0, R, out.n, {kept.get(), pitch, columns}, work);
    for (std::size_t f = 0; f < frames; ++f) {
        const cd v = kept[(f % R) * pitch + f / R];
        out.a[f] = v.real();
        out.b[f] = v.imag();
    }
}

SpectrumPair::SpectrumPair(int64_t nfft) : nfft_(static_cast<std::size_t>(std::max<int64_t>(nfft, 1))) {
    const bool power_of_two = (nfft_ & (nfft_ - 1)) == 0;
    // Columns as short as the rows (or one column of the whole length).
    n1_ = power_of_two && nfft_ >= 4 ? std::size_t{1} << (std::countr_zero(nfft_) / 2) : 1;
    n2_ = nfft_ / n1_;
    data_ = fft::allocate<cd>(nfft_);
    if (n1_ > 1) twiddle_ = TwiddleTable(nfft_, -1.0);
}

void SpectrumPair::compute(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = std::min(x.size(), nfft_);
    auto zeros = [n](std::span<const double> v) {
        for (std::size_t i = 0; i < n; ++i)
            if (v[i] != 0.0) return false;
        return true;
    };
    silent_x_ = zeros(x);
    silent_y_ = zeros(y);
    cd* Z = data_.get();
    if (n1_ == 1) {
        for (std::size_t m = 0; m < nfft_; ++m) Z[m] = m < n ? cd(x[m], y[m]) : cd(0.0, 0.0);
        fft::ComplexForwardMany(nfft_, 1, 1, nfft_)(Z);
        return;
    }
    // Columns n2 .. n2 + 7 (element n1 of column n2 is sample N2 n1 + n2):
    // eight samples of a row are one cache line. Transformed, twiddled by
    // w^(n2 k1), and written to rows k1 at columns n2 ..
    //
    // Both passes transform out of place where that gives the in-place
    // plan's values (short transforms): in place, FFTW takes a buffer from
    // the allocator on every call, which a worker thread's heap hands back
    // to the system and faults in again each time.
    constexpr std::size_t kCols = 8;
    const std::size_t cols = std::min(kCols, n2_);
    const bool columns_apart = out_of_place(n1_), rows_apart = out_of_place(n2_);
    auto block = fft::allocate<cd>(cols * n1_);
    auto spectra = fft::allocate<cd>(columns_apart ? cols * n1_ : 0);
    const cd* transformed = columns_apart ? spectra.get() : block.get();
    const fft::ComplexForwardMany columns(n1_, cols, 1, n1_, !columns_apart);
    for (std::size_t c0 = 0; c0 < n2_; c0 += cols) {
        for (std::size_t n1 = 0; n1 < n1_; ++n1) {
            const std::size_t at = n2_ * n1 + c0;
            for (std::size_t u = 0; u < cols; ++u)
                block[u * n1_ + n1] = at + u < n ? cd(x[at + u], y[at + u]) : cd(0.0, 0.0);
        }
        if (columns_apart)
            columns(block.get(), spectra.get());
        else
            columns(block.get());
        for (std::size_t u = 0; u < cols; ++u) {
            const std::size_t n2 = c0 + u;
            for (std::size_t k1 = 0; k1 < n1_; ++k1)
                Z[k1 * n2_ + n2] = product(transformed[u * n1_ + k1], twiddle_(n2 * k1));  // n2 k1 < nfft
        }
    }
    // The rows, eight at a time (out of place through a block of rows that
    // is copied back).
    const std::size_t rows = std::min(kCols, n1_);
    auto apart = fft::allocate<cd>(rows_apart ? rows * n2_ : 0);
    const fft::ComplexForwardMany row_transform(n2_, rows, 1, n2_, !rows_apart);
    for (std::size_t r0 = 0; r0 < n1_; r0 += rows) {
        cd* at = Z + r0 * n2_;
        if (!rows_apart) {
            row_transform(at);
            continue;
        }
        row_transform(at, apart.get());
        std::copy(apart.get(), apart.get() + rows * n2_, at);
    }
}

void SpectrumPair::pack(const double* mask, std::size_t lo, std::size_t hi, cd* x, cd* y) const {
    for (std::size_t k = lo; k < hi; ++k) {
        const cd a = z(k);
        const cd b = z(k == 0 ? 0 : nfft_ - k);
        // X = (a + conj b) / 2, Y = (a - conj b) / 2i.
        const double xr = (a.real() + b.real()) * 0.5, xi = (a.imag() - b.imag()) * 0.5;
        const double dr = (a.real() - b.real()) * 0.5, di = (a.imag() + b.imag()) * 0.5;
        const double m = mask[k - lo];
        x[k - lo] = silent_x_ ? cd(0.0, 0.0) : cd(xr * m, xi * m);
        y[k - lo] = silent_y_ ? cd(0.0, 0.0) : cd(di * m, -dr * m);
    }
    halve_edges(x, lo, hi, nfft_);
    halve_edges(y, lo, hi, nfft_);
}

}  // namespace varnel
