#include "report/band_gain.h"

#include <algorithm>

#include "c14/kernel.h"
#include "core/centred_window.h"
#include "report/series_stats.h"

namespace varnel {

namespace {

// Frames per block of the gain pass: the block's window sums stay in cache,
// and the block length divides kAnchorEvery, so re-anchoring falls on a
// block start.
constexpr int64_t kGainBlock = 2048;
static_assert(kAnchorEvery % kGainBlock == 0);

// The gain is clipped to 0 .. kMostGain, and is 0 where the tap's band has a
// mean square of kSilentPower or less.
constexpr double kMostGain = 50.0;
constexpr double kSilentPower = 1e-14;

// Frames [c0, c1) of one band's leak into `row`: row[i] = row[i] + a[i] -
// gain[i] * b[i] (or, for the first band, 0.0 + that), with gain the
// least-squares fit of b onto a over the centred window of L frames, clipped
// to 0 .. kMostGain. pa[f - origin] and pb[f - origin], times `scale`, are
// the band's values at frame f for f from c0 - h - 1 to c1 + h (the signal
// mirrored at its ends). c0 is a multiple of kAnchorEvery, where the running
// sums start afresh.
VARNEL_KERNEL void band_gain_leak(const double* pa, const double* pb, int64_t origin, double scale, int64_t c0,
                                  int64_t c1, int64_t L, bool first_band, double* row) {
    const double inv_l = 1.0 / static_cast<double>(L);
    const int64_t h = (L - 1) / 2;
    // Frame-indexed access; only frames in the range above are read.
    auto a = [&](int64_t f) { return pa[f - origin]; };
    auto b = [&](int64_t f) { return pb[f - origin]; };
    alignas(64) double step0[kGainBlock];
    alignas(64) double step1[kGainBlock];
    double s0 = 0.0, s1 = 0.0;
    for (int64_t i0 = c0; i0 < c1; i0 += kGainBlock) {
        const int64_t i1 = std::min(c1, i0 + kGainBlock);
        int64_t first = i0;
        if (i0 % kAnchorEvery == 0) {
            s0 = 0.0;
            s1 = 0.0;
            for (int64_t j = i0 - h; j <= i0 + h; ++j) {
                const double aj = a(j) * scale, bj = b(j) * scale;
                s0 += aj * bj;
                s1 += bj * bj;
            }
            step0[0] = s0;
            step1[0] = s1;
            first = i0 + 1;
        }
        // The window's steps: the product entering minus the one leaving.
        for (int64_t i = first; i < i1; ++i) {
            const double al = a(i + h) * scale, bl = b(i + h) * scale;
            const double at = a(i - h - 1) * scale, bt = b(i - h - 1) * scale;
            step0[i - i0] = al * bl - at * bt;
            step1[i - i0] = bl * bl - bt * bt;
        }
        for (int64_t i = first; i < i1; ++i) {
            s0 += step0[i - i0];
            s1 += step1[i - i0];
            step0[i - i0] = s0;
            step1[i - i0] = s1;
        }
        // Branch-free, so the loop runs in vectors: every value is the one
        // the per-frame branches would give.
        const std::size_t count = static_cast<std::size_t>(i1 - i0);
        const double* __restrict ab = pa + (i0 - origin);
        const double* __restrict bb = pb + (i0 - origin);
        double* __restrict out = row + i0;
        for (std::size_t i = 0; i < count; ++i) {
            const double num = step0[i] * inv_l;
            const double den = step1[i] * inv_l;
            const double q = num / den;
            const double clipped = q < 0.0 ? 0.0 : (kMostGain < q ? kMostGain : q);
            const double gain = den > kSilentPower ? clipped : 0.0;
            const double leak = ab[i] * scale - gain * (bb[i] * scale);
            out[i] = (first_band ? 0.0 : out[i]) + leak;
        }
    }
}

// Whole columns are copied kTile rows (or blocks) at a time, each of them
// read as one run over every column; the runs are fetched kAhead values
// ahead, or, in blocks, those of the next kTile blocks at the same column.
constexpr std::size_t kTile = 8;
constexpr std::size_t kAhead = 64;
constexpr std::size_t kGroup = BlockLayout::kGroup;

// Columns t2 .. t2 + cols - 1 of a band's rows (`rows` of them, laid out in
// blocks or as rows `stride` values apart), scaled, into la and lb: frame (t2
// + u) * rows + t1 at [u * rows + t1].
struct ColumnCopy {
    const double* a;
    const double* b;
    std::size_t rows, stride, t2, cols;
    double scale;
    double* la;
    double* lb;
};

VARNEL_KERNEL void copy_row_columns(const ColumnCopy& c) {
    const std::size_t rows = c.rows, stride = c.stride, cols = c.cols;
    const double scale = c.scale;
    for (std::size_t r = 0; r < rows; r += kTile) {
        const std::size_t tile = std::min(kTile, rows - r);
        const double* sa = c.a + r * stride + c.t2;
        const double* sb = c.b + r * stride + c.t2;
        double* __restrict wa = c.la + r;
        double* __restrict wb = c.lb + r;
        for (std::size_t u = 0; u < cols; ++u) {
            if (u % kGroup == 0 && u + kAhead < cols) {
                for (std::size_t v = 0; v < tile; ++v) {
                    __builtin_prefetch(sa + v * stride + u + kAhead);
                    __builtin_prefetch(sb + v * stride + u + kAhead);
                }
            }
            for (std::size_t v = 0; v < tile; ++v) {
                wa[u * rows + v] = sa[v * stride + u] * scale;
                wb[u * rows + v] = sb[v * stride + u] * scale;
            }
        }
    }
}

// In blocks a column's line of a block is kGroup consecutive frames, and
// those of kTile consecutive blocks kTile * kGroup.
VARNEL_KERNEL void copy_block_columns(const ColumnCopy& c) {
    const std::size_t rows = c.rows, cols = c.cols;
    const std::size_t blocks = rows / kGroup;
    const std::size_t run = c.stride * kGroup;  // values of one block
    const double scale = c.scale;
    for (std::size_t k = 0; k < blocks; k += kTile) {
        const std::size_t tile = std::min(kTile, blocks - k);
        const double* sa = c.a + k * run + c.t2 * kGroup;
        const double* sb = c.b + k * run + c.t2 * kGroup;
        double* __restrict wa = c.la + k * kGroup;
        double* __restrict wb = c.lb + k * kGroup;
        const bool next = k + kTile < blocks;
        const std::size_t ahead_tile = std::min(kTile, next ? blocks - k - kTile : tile);
        for (std::size_t u = 0; u < cols; ++u) {
            const std::size_t ahead = next ? kTile * run + u * kGroup : (u + kAhead / kGroup) * kGroup;
            if (next || u + kAhead / kGroup < cols) {
                for (std::size_t j = 0; j < ahead_tile; ++j) {
                    __builtin_prefetch(sa + j * run + ahead);
                    __builtin_prefetch(sb + j * run + ahead);
                }
            }
            for (std::size_t j = 0; j < tile; ++j) {
                for (std::size_t v = 0; v < kGroup; ++v) {
                    wa[u * rows + j * kGroup + v] = sa[j * run + u * kGroup + v] * scale;
                    wb[u * rows + j * kGroup + v] = sb[j * run + u * kGroup + v] * scale;
                }
            }
        }
    }
}

// Frames [base, base + len) of a band's rows, scaled, into la and lb in time
// order (frame f at index f - base); frames outside 0 .. n - 1 read their
// mirror. Frame t1 + rows * t2 is value t2 of row t1, laid out in blocks
// (BlockLayout, `stride` columns) or as rows `stride` values apart: a run of
// frames is a run of columns. The loops read `scale` into a local first: a
// member might share memory with la or lb as far as the compiler knows, and
// be read again after every store.
struct FrameGather {
    const double* a;
    const double* b;
    std::size_t rows;
    std::size_t stride;
    bool blocked;
    double scale;
    int64_t n;
    int64_t base;
    double* la;
    double* lb;

    void run(int64_t len) {
        const int64_t inner0 = std::clamp<int64_t>(base, 0, n);
        const int64_t inner1 = std::clamp<int64_t>(base + len, inner0, n);
        mirrored(base, inner0);
        if (rows == 1)
            in_order(inner0, inner1);
        else
            columns(inner0, inner1);
        mirrored(inner1, base + len);
    }

    // Where value t2 of row t1 is kept.
    std::size_t at(std::size_t t1, std::size_t t2) const {
        return blocked ? BlockLayout{rows, stride}.at(t1, t2) : t1 * stride + t2;
    }

    // Frames before 0 or from n on.
    void mirrored(int64_t f0, int64_t f1) {
        const double scale = this->scale;
        for (int64_t f = f0; f < f1; ++f) {
            const std::size_t g = static_cast<std::size_t>(mirror_index(f, n));
            const std::size_t m = at(g % rows, g / rows);
            la[f - base] = a[m] * scale;
            lb[f - base] = b[m] * scale;
        }
    }

    // One row: the frames are in time order already.
    void in_order(int64_t f0, int64_t f1) {
        const double scale = this->scale;
        for (int64_t f = f0; f < f1; ++f) {
            la[f - base] = a[f] * scale;
            lb[f - base] = b[f] * scale;
        }
    }

    // The frames from f0 up to a column's end, the whole columns, then the
    // frames of a last column, up to f1.
    void columns(int64_t f0, int64_t f1) {
        const int64_t span = static_cast<int64_t>(rows);
        int64_t f = f0;
        if (f < f1 && f % span != 0) f = part_column(f, std::min(f1 - f, span - f % span));
        if (f + span <= f1) f = whole_columns(f, static_cast<std::size_t>((f1 - f) / span));
        if (f < f1) part_column(f, f1 - f);
    }

    // `count` frames from f within one column; returns the frame after them.
    int64_t part_column(int64_t f, int64_t count) {
        const double scale = this->scale;
        const std::size_t t1 = static_cast<std::size_t>(f) % rows, t2 = static_cast<std::size_t>(f) / rows;
        double* wa = la + (f - base);
        double* wb = lb + (f - base);
        for (std::size_t r = 0; r < static_cast<std::size_t>(count); ++r) {
            const std::size_t m = at(t1 + r, t2);
            wa[r] = a[m] * scale;
            wb[r] = b[m] * scale;
        }
        return f + count;
    }

    // `cols` whole columns from f (a column's first frame); returns the
    // frame after them.
    int64_t whole_columns(int64_t f, std::size_t cols) {
        const ColumnCopy c{a, b, rows, stride, static_cast<std::size_t>(f) / rows, cols, scale, la + (f - base),
                           lb + (f - base)};
        if (blocked)
            copy_block_columns(c);
        else
            copy_row_columns(c);
        return f + static_cast<int64_t>(cols * rows);
    }
};

}  // namespace

GainPass::GainPass(int64_t n, int64_t nfft, int64_t window, std::size_t stretch_values, std::size_t scratches)
    : n_(n),
      window_(window),
      scale_(1.0 / static_cast<double>(nfft)),
      stretch_values_(stretch_values),
      stretches_(n > 0 ? static_cast<std::size_t>((n + kAnchorEvery - 1) / kAnchorEvery) : 0),
      scratch_(scratches, 2 * stretch_values) {}

void GainPass::add(const BandShape& shape, const double* a, const double* b, bool first_band, std::size_t q,
                   double* row) {
    const int64_t c0 = static_cast<int64_t>(q) * kAnchorEvery;
    const int64_t c1 = std::min(n_, c0 + kAnchorEvery);
    if (shape.S == 0) {
        // An empty band adds exactly 0 to every frame.
        for (int64_t i = c0; i < c1; ++i) row[i] = (first_band ? 0.0 : row[i]) + 0.0;
        return;
    }
    const int64_t h = (window_ - 1) / 2;
    const int64_t base = c0 - h - 1;
    const int64_t len = (c1 - c0) + 2 * h + 2;
    auto work = scratch_.take();
    double* la = work.get();
    double* lb = la + stretch_values_;
    FrameGather{a, b, shape.R, shape.stride, shape.blocked, scale_, n_, base, la, lb}.run(len);
    band_gain_leak(la, lb, base, 1.0, c0, c1, window_, first_band, row);
}

}  // namespace varnel
