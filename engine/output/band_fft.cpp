#include "output/band_fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "c14/kernel.h"
#include "platform/fft.h"

namespace varnel {

namespace {

// The fewest rows worth the decomposition for span(); row_span() widens its
// span only while at least this many rows remain.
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

// Longest row transformed out of place (faster while both arrays stay in
// cache); longer ones are transformed in place.
constexpr std::size_t kMostOutOfPlace = 4096;

std::size_t next_power_of_two(std::size_t k) {
    std::size_t p = 1;
    while (p < k) p <<= 1;
    return p;
}

// True when every value of c[0 .. K) is zero: a band that is exactly zero is
// exactly zero in time too, and its partner's rounding in the shared complex
// transform must not show through.
bool all_zero(const std::complex<double>* c, std::size_t K) {
    for (std::size_t j = 0; j < K; ++j)
        if (c[j] != std::complex<double>(0.0, 0.0)) return false;
    return true;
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
    if (!power_of_two_) return;
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < nfft_) ++bits;
    shift_ = bits / 2;
    low_mask_ = (std::size_t{1} << shift_) - 1;
    const double step = 2.0 * std::numbers::pi / static_cast<double>(nfft_);
    auto unit = [&](std::size_t m) {
        const double angle = step * static_cast<double>(m);
        return cd(std::cos(angle), std::sin(angle));
    };
    low_.resize(std::size_t{1} << shift_);
    for (std::size_t j = 0; j < low_.size(); ++j) low_[j] = unit(j);
    high_.resize(nfft_ >> shift_);
    for (std::size_t j = 0; j < high_.size(); ++j) high_[j] = unit(j << shift_);
}

std::size_t BandInverse::span(std::size_t lo, std::size_t hi) const {
    if (!power_of_two_ || hi <= lo) return 0;
    const std::size_t most = nfft_ / kMinRows;
    std::size_t S = std::max<std::size_t>(next_power_of_two(hi - lo), 4);
    if (S > most) return 0;
    S = std::min(S * kWiden, most);
    return S;
}

std::size_t BandInverse::row_span(std::size_t lo, std::size_t hi) const {
    if (hi <= lo) return 0;
    if (!power_of_two_) return nfft_;
    const std::size_t S = std::max(next_power_of_two(hi - lo), kMinRowSpan);
    if (S >= nfft_) return nfft_;
    return S * kWiden <= std::min(kMostWidened, nfft_ / kMinRows) ? S * kWiden : S;
}

// One full complex spectrum, transformed in place.
std::size_t BandInverse::workspace(std::size_t S) const { return group_row(S); }


std::size_t BandInverse::group_workspace(std::size_t S) const {
    // The group's rows, one more row to fold into out of place, and three
    // values per bin (at most S bins).
    return (kGroup + (out_of_place(S) ? 1 : 0)) * group_row(S) + 3 * S;
}

void BandInverse::pack(const cd* spectrum, const double* mask, std::size_t lo, std::size_t hi, cd* out) const {
    const double* s = reinterpret_cast<const double*>(spectrum);
    double* o = reinterpret_cast<double*>(out);
    for (std::size_t j = lo; j < hi; ++j) {
        const double m = mask[j - lo];
        o[2 * (j - lo)] = s[2 * j] * m;
        o[2 * (j - lo) + 1] = s[2 * j + 1] * m;
    }
    for (const std::size_t edge : {std::size_t{0}, nfft_ / 2}) {
        if (edge >= lo && edge < hi) out[edge - lo] = cd(0.5 * out[edge - lo].real(), 0.0);
    }
}

void BandInverse::fold_row(const cd* x, const cd* y, std::size_t lo, std::size_t K, std::size_t S, std::size_t t1,
                           cd* z) const {
    // Z[r] += u_a + i u_b and Z[S - r] += conj(u_a) + i conj(u_b), u = c_k w^(k t1)
    // for bin k of residue r (see rows_in_time_order).
    const std::size_t mask = nfft_ - 1;
    std::size_t m = power_of_two_ ? (lo * t1) & mask : 0;
    double* zv = reinterpret_cast<double*>(z);
    std::size_t r = lo % S;
    for (std::size_t j = 0; j < K; ++j) {
        double xr = x[j].real(), xi = x[j].imag();
        double yr = y[j].real(), yi = y[j].imag();
        if (t1 != 0) {
            const cd w = twiddle(m);
            m = (m + t1) & mask;
            const double wr = w.real(), wi = w.imag();
            const double pxr = xr * wr - xi * wi, pxi = xr * wi + xi * wr;
            const double pyr = yr * wr - yi * wi, pyi = yr * wi + yi * wr;
            xr = pxr;
            xi = pxi;
            yr = pyr;
            yi = pyi;
        }
        const std::size_t rm = r == 0 ? 0 : S - r;
        zv[2 * r] += xr - yi;
        zv[2 * r + 1] += xi + yr;
        zv[2 * rm] += xr + yi;
        zv[2 * rm + 1] += yr - xi;
        r = r + 1 == S ? 0 : r + 1;
    }
}

void BandInverse::rows(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, std::size_t r0,
                       std::size_t r1, int64_t n, double* a, double* b, std::size_t row_step, std::size_t col_step,
                       cd* work) const {
    if (S == 0 || hi <= lo) return;
    // One complex inverse per row for both signals, as in rows_in_time_order.
    const fft::ComplexInverse inverse(S, /*in_place=*/true);
    const std::size_t R = nfft_ / S;
    const std::size_t frames = static_cast<std::size_t>(std::max<int64_t>(n, 0));
    const double keep_a = all_zero(x, hi - lo) ? 0.0 : 1.0;
    const double keep_b = all_zero(y, hi - lo) ? 0.0 : 1.0;
    const double* done = reinterpret_cast<const double*>(work);
    for (std::size_t t1 = r0; t1 < r1 && t1 < frames; ++t1) {
        const std::size_t count = std::min(S, (frames - t1 + R - 1) / R);
        std::memset(static_cast<void*>(work), 0, S * sizeof(cd));
        fold_row(x, y, lo, hi - lo, S, t1, work);
        inverse(work, work);
        double* da = a + t1 * row_step;
        double* db = b + t1 * row_step;
        for (std::size_t t2 = 0; t2 < count; ++t2) {
            da[t2 * col_step] = done[2 * t2] * keep_a;
            db[t2 * col_step] = done[2 * t2 + 1] * keep_b;
        }
    }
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

}  // namespace

namespace {

// Adds the twiddled bins (ux + i uy, bin j at residue (lo + j) mod S) into the
// full spectrum zv of one row, and their mirror images at S - residue.
void fold_twiddled(const double* ux, const double* uy, std::size_t K, std::size_t lo, std::size_t S, double* zv) {
    const std::size_t smask = S - 1;
    for (std::size_t j = 0; j < K; ++j) {
        const std::size_t r = (lo + j) & smask;
        const std::size_t rm = (S - r) & smask;
        const double xr = ux[2 * j], xi = ux[2 * j + 1];
        const double yr = uy[2 * j], yi = uy[2 * j + 1];
        zv[2 * r] += xr - yi;
        zv[2 * r + 1] += xi + yr;
        zv[2 * rm] += xr + yi;
        zv[2 * rm + 1] += yr - xi;
    }
}

// Zeroes the values of a row's full spectrum (S values) that
// fold_twiddled() writes for K bins from lo: residues lo .. lo + K - 1 and
// their mirror images, two runs modulo S. The rest stays zero.
void clear_folded(std::complex<double>* z, std::size_t lo, std::size_t K, std::size_t S) {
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

// The next row's twiddled bins: each times its step w^k.
VARNEL_KERNEL void advance_row(double* __restrict ux, double* __restrict uy, const double* __restrict step,
                               std::size_t K) {
    for (std::size_t j = 0; j < K; ++j) {
        const double sr = step[2 * j], si = step[2 * j + 1];
        const double xr = ux[2 * j], xi = ux[2 * j + 1];
        const double yr = uy[2 * j], yi = uy[2 * j + 1];
        ux[2 * j] = xr * sr - xi * si;
        ux[2 * j + 1] = xr * si + xi * sr;
        uy[2 * j] = yr * sr - yi * si;
        uy[2 * j + 1] = yr * si + yi * sr;
    }
}

// Where a group of transformed rows goes in time order.
struct GroupOut {
    const double* done;  // row v's values at done + 2 * v * P (real: a, imaginary: b)
    std::size_t P, S, R, frames;
    double keep_a, keep_b;
    double *a, *b;
};

// Rows g0 .. g0 + rows - 1: frame g0 + v + R * t2 is value t2 of row v; whole
// lines while all eight rows have a frame, then frame by frame.
VARNEL_KERNEL void store_group(const GroupOut& o, std::size_t g0, std::size_t rows) {
    constexpr std::size_t kGroup = BandInverse::kGroup;
    const std::size_t whole = rows == kGroup ? (o.frames - g0 - (kGroup - 1) + o.R - 1) / o.R : 0;
    const std::size_t columns = std::min(o.S, whole);
    alignas(64) double la[kGroup], lb[kGroup];
    for (std::size_t t2 = 0; t2 < columns; ++t2) {
        for (std::size_t v = 0; v < kGroup; ++v) {
            la[v] = o.done[2 * (v * o.P + t2)] * o.keep_a;
            lb[v] = o.done[2 * (v * o.P + t2) + 1] * o.keep_b;
        }
        store_line(o.a + g0 + o.R * t2, la);
        store_line(o.b + g0 + o.R * t2, lb);
    }
    for (std::size_t v = 0; v < rows; ++v) {
        const std::size_t t1 = g0 + v;
        const std::size_t count = std::min(o.S, (o.frames - t1 + o.R - 1) / o.R);
        for (std::size_t t2 = columns; t2 < count; ++t2) {
            o.a[t1 + o.R * t2] = o.done[2 * (v * o.P + t2)] * o.keep_a;
            o.b[t1 + o.R * t2] = o.done[2 * (v * o.P + t2) + 1] * o.keep_b;
        }
    }
}

}  // namespace

void BandInverse::rows_in_time_order(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S,
                                     std::size_t r0, std::size_t r1, int64_t n, double* a, double* b,
                                     cd* work) const {
    if (S == 0 || hi <= lo || !power_of_two_) return;
    // Both signals through one complex inverse per row: the full spectrum of
    // row t1 is Z[r] = u_a[r] + i u_b[r] and Z[S - r] = conj(u_a[r]) + i
    // conj(u_b[r]) summed over the band's bins (residue r), whose inverse
    // holds a in its real part and b in its imaginary part.
    const bool apart = out_of_place(S);
    const fft::ComplexInverse inverse(S, !apart);
    const std::size_t frames = static_cast<std::size_t>(std::max<int64_t>(n, 0));
    const std::size_t K = hi - lo;
    const std::size_t mask = nfft_ - 1;
    const std::size_t P = group_row(S);
    // Workspace: the group's transformed rows, the row being folded (out of
    // place only), then per bin its current twiddled values and its step.
    cd* out = work;
    cd* z = apart ? work + kGroup * P : nullptr;
    double* ux = reinterpret_cast<double*>(work + (apart ? kGroup + 1 : kGroup) * P);
    double* uy = ux + 2 * K;
    double* step = uy + 2 * K;
    for (std::size_t j = 0; j < K; ++j) {
        const cd w = twiddle((lo + j) & mask);
        step[2 * j] = w.real();
        step[2 * j + 1] = w.imag();
    }
    const GroupOut o{reinterpret_cast<const double*>(out), P, S, nfft_ / S, frames,
                     all_zero(x, K) ? 0.0 : 1.0, all_zero(y, K) ? 0.0 : 1.0, a, b};
    bool cleared = false;  // z holds zeros but for the last fold
    for (std::size_t g0 = r0; g0 < r1 && g0 < frames; g0 += kGroup) {
        const std::size_t rows = std::min({kGroup, r1 - g0, frames - g0});
        // Bin k of row g0 + v takes w^(k g0) w^(k v): one twiddle for the
        // group's first row, then a product by w^k per row.
        std::size_t m = (lo * g0) & mask;
        for (std::size_t j = 0; j < K; ++j) {
            const cd base = twiddle(m);
            m = (m + g0) & mask;
            const double br = base.real(), bi = base.imag();
            ux[2 * j] = x[j].real() * br - x[j].imag() * bi;
            ux[2 * j + 1] = x[j].real() * bi + x[j].imag() * br;
            uy[2 * j] = y[j].real() * br - y[j].imag() * bi;
            uy[2 * j + 1] = y[j].real() * bi + y[j].imag() * br;
        }
        for (std::size_t v = 0; v < rows; ++v) {
            cd* row = out + v * P;
            cd* spectrum = apart ? z : row;
            // Out of place, the folded row keeps its zeros between rows:
            // only what the last fold wrote is cleared.
            if (apart && cleared)
                clear_folded(spectrum, lo, K, S);
            else
                std::memset(static_cast<void*>(spectrum), 0, S * sizeof(cd));
            cleared = apart;
            fold_twiddled(ux, uy, K, lo, S, reinterpret_cast<double*>(spectrum));
            inverse(spectrum, row);
            if (v + 1 < rows) advance_row(ux, uy, step, K);
        }
        store_group(o, g0, rows);
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

void BandInverse::pair(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, int64_t n, double* a,
                       double* b, cd* work) const {
    const std::size_t R = nfft_ / S;
    rows(x, y, lo, hi, S, 0, R, n, a, b, 1, R, work);
}

SpectrumPair::SpectrumPair(int64_t nfft) : nfft_(static_cast<std::size_t>(std::max<int64_t>(nfft, 1))) {
    const bool power_of_two = (nfft_ & (nfft_ - 1)) == 0;
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < nfft_) ++bits;
    // Columns as short as the rows (or one column of the whole length).
    n1_ = power_of_two && nfft_ >= 4 ? std::size_t{1} << (bits / 2) : 1;
    n2_ = nfft_ / n1_;
    data_ = fft::allocate<cd>(nfft_);
    shift_ = bits / 2;
    const double step = -2.0 * std::numbers::pi / static_cast<double>(nfft_);
    auto unit = [&](std::size_t m) {
        const double angle = step * static_cast<double>(m);
        return cd(std::cos(angle), std::sin(angle));
    };
    if (n1_ > 1) {
        low_.resize(std::size_t{1} << shift_);
        for (std::size_t j = 0; j < low_.size(); ++j) low_[j] = unit(j);
        high_.resize((nfft_ >> shift_) + 1);
        for (std::size_t j = 0; j < high_.size(); ++j) high_[j] = unit(j << shift_);
    }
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
    constexpr std::size_t kCols = 8;
    const std::size_t cols = std::min(kCols, n2_);
    std::vector<cd> block(cols * n1_);
    const fft::ComplexForwardMany columns(n1_, cols, 1, n1_);
    const std::size_t mask_low = (std::size_t{1} << shift_) - 1;
    for (std::size_t c0 = 0; c0 < n2_; c0 += cols) {
        for (std::size_t n1 = 0; n1 < n1_; ++n1) {
            const std::size_t at = n2_ * n1 + c0;
            for (std::size_t u = 0; u < cols; ++u)
                block[u * n1_ + n1] = at + u < n ? cd(x[at + u], y[at + u]) : cd(0.0, 0.0);
        }
        columns(block.data());
        for (std::size_t u = 0; u < cols; ++u) {
            const std::size_t n2 = c0 + u;
            for (std::size_t k1 = 0; k1 < n1_; ++k1) {
                const std::size_t m = n2 * k1;  // below nfft
                const cd& h = high_[m >> shift_];
                const cd& l = low_[m & mask_low];
                const double wr = h.real() * l.real() - h.imag() * l.imag();
                const double wi = h.real() * l.imag() + h.imag() * l.real();
                const cd v = block[u * n1_ + k1];
                Z[k1 * n2_ + n2] = cd(v.real() * wr - v.imag() * wi, v.real() * wi + v.imag() * wr);
            }
        }
    }
    // The rows, eight at a time.
    for (std::size_t r0 = 0; r0 < n1_; r0 += kCols) {
        const std::size_t rows = std::min(kCols, n1_ - r0);
        fft::ComplexForwardMany(n2_, rows, 1, n2_)(Z + r0 * n2_);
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
    for (const std::size_t edge : {std::size_t{0}, nfft_ / 2}) {
        if (edge >= lo && edge < hi) {
            x[edge - lo] = cd(0.5 * x[edge - lo].real(), 0.0);
            y[edge - lo] = cd(0.5 * y[edge - lo].real(), 0.0);
        }
    }
}

}  // namespace varnel
