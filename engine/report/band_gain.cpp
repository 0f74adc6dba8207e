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

// The gain pass of one stretch: frames [c0, c1) of one band's leak into
// `row`: row[i] = row[i] + a[i] - gain[i] * b[i] (or, for the first band, 0.0
// + that), with gain the least-squares fit of b onto a over the centred
// window of L frames, clipped to 0 .. kMostGain. pa[f - origin] and pb[f -
// origin] are the band's values at frame f for f from c0 - h - 1 to c1 + h
// (the signal mirrored at its ends). c0 is a multiple of kAnchorEvery, where
// the running sums start afresh.
struct Stretch {
    const double* pa;
    const double* pb;
    int64_t origin, c0, c1;
};

// The window's steps for frames [i0 + first, i0 + count) of a block: the
// product entering minus the one leaving, into step0 (a b) and step1 (b b).
VARNEL_KERNEL void window_steps(const double* __restrict pa, const double* __restrict pb, int64_t h, std::size_t first,
                                std::size_t count, double* __restrict step0, double* __restrict step1) {
    for (std::size_t i = first; i < count; ++i) {
        const int64_t j = static_cast<int64_t>(i);
        const double al = pa[j + h], bl = pb[j + h];
        const double at = pa[j - h - 1], bt = pb[j - h - 1];
        step0[i] = al * bl - at * bt;
        step1[i] = bl * bl - bt * bt;
    }
}

// The running sums s (of a b, of b b) over a block's steps [first, count),
// each step replaced by the sum up to it: two chains of additions.
VARNEL_KERNEL void running_sums(double* __restrict step0, double* __restrict step1, std::size_t first,
                                std::size_t count, double* s) {
    double s0 = s[0], s1 = s[1];
    for (std::size_t i = first; i < count; ++i) {
        s0 += step0[i];
        s1 += step1[i];
        step0[i] = s0;
        step1[i] = s1;
    }
    s[0] = s0;
    s[1] = s1;
}

// The same for the blocks of two stretches side by side: four chains, which
// the processor works on at once, each adding in the order running_sums()
// does.
VARNEL_KERNEL void running_sums_2(double* __restrict x0, double* __restrict x1, double* __restrict y0,
                                  double* __restrict y1, std::size_t first, std::size_t count, double* sx, double* sy) {
    double a0 = sx[0], a1 = sx[1], b0 = sy[0], b1 = sy[1];
    for (std::size_t i = first; i < count; ++i) {
        a0 += x0[i];
        a1 += x1[i];
        b0 += y0[i];
        b1 += y1[i];
        x0[i] = a0;
        x1[i] = a1;
        y0[i] = b0;
        y1[i] = b1;
    }
    sx[0] = a0;
    sx[1] = a1;
    sy[0] = b0;
    sy[1] = b1;
}

// A block's leak from its window sums (step0: a b, step1: b b). Branch-free,
// so the loop runs in vectors: every value is the one the per-frame branches
// would give. The leak row is far larger than the caches and read once per
// band: the lines of the stretch's next block (from `ahead`, unless null) are
// fetched a piece at a time as this block goes.
VARNEL_KERNEL void block_leak(const double* __restrict step0, const double* __restrict step1,
                              const double* __restrict ab, const double* __restrict bb, double inv_l, std::size_t count,
                              bool first_band, double* __restrict out, const double* ahead) {
    constexpr std::size_t kPiece = 64;
    for (std::size_t p = 0; p < count; p += kPiece) {
        const std::size_t end = std::min(count, p + kPiece);
        for (std::size_t i = p; i < end; ++i) {
            const double num = step0[i] * inv_l;
            const double den = step1[i] * inv_l;
            const double q = num / den;
            const double clipped = q < 0.0 ? 0.0 : (kMostGain < q ? kMostGain : q);
            const double gain = den > kSilentPower ? clipped : 0.0;
            const double leak = ab[i] - gain * bb[i];
            out[i] = (first_band ? 0.0 : out[i]) + leak;
        }
        if (ahead)
            for (std::size_t i = p; i < end; i += 8) __builtin_prefetch(ahead + i, 1);
    }
}

// The gain pass of `count` stretches of one band into `row`, block by block;
// two stretches of the same length go side by side.
void band_gain_leak(const Stretch* stretches, std::size_t count, int64_t L, bool first_band, double* row) {
    const double inv_l = 1.0 / static_cast<double>(L);
    const int64_t h = (L - 1) / 2;
    alignas(64) double step[2][2][kGainBlock];
    for (std::size_t k = 0; k < count;) {
        const bool pair = k + 1 < count && stretches[k + 1].c1 - stretches[k + 1].c0 == stretches[k].c1 - stretches[k].c0;
        const std::size_t width = pair ? 2 : 1;
        double sums[2][2] = {};
        const int64_t length = stretches[k].c1 - stretches[k].c0;
        for (int64_t o0 = 0; o0 < length; o0 += kGainBlock) {
            const std::size_t block = static_cast<std::size_t>(std::min(length - o0, kGainBlock));
            // Frames of the block from the first one whose steps are needed.
            std::size_t first = 0;
            for (std::size_t w = 0; w < width; ++w) {
                const Stretch& st = stretches[k + w];
                const double* pa = st.pa + (st.c0 + o0 - st.origin);
                const double* pb = st.pb + (st.c0 + o0 - st.origin);
                if (o0 == 0) {
                    // A stretch starts its sums afresh from the whole window.
                    double s0 = 0.0, s1 = 0.0;
                    for (int64_t j = -h; j <= h; ++j) {
                        s0 += pa[j] * pb[j];
                        s1 += pb[j] * pb[j];
                    }
                    sums[w][0] = s0;
                    sums[w][1] = s1;
                    step[w][0][0] = s0;
                    step[w][1][0] = s1;
                    first = 1;
                }
                window_steps(pa, pb, h, first, block, step[w][0], step[w][1]);
            }
            if (pair)
                running_sums_2(step[0][0], step[0][1], step[1][0], step[1][1], first, block, sums[0], sums[1]);
            else
                running_sums(step[0][0], step[0][1], first, block, sums[0]);
            for (std::size_t w = 0; w < width; ++w) {
                const Stretch& st = stretches[k + w];
                const int64_t i0 = st.c0 + o0;
                const double* ahead = o0 + kGainBlock < length ? row + i0 + kGainBlock : nullptr;
                block_leak(step[w][0], step[w][1], st.pa + (i0 - st.origin), st.pb + (i0 - st.origin), inv_l, block,
                           first_band, row + i0, ahead);
            }
        }
        k += width;
    }
}

// Whole columns are copied kTile rows (or blocks) at a time, each of them
// read as one run over every column; the runs are fetched kAhead values
// ahead, or, in blocks, those of the next kTile blocks at the same column.
constexpr std::size_t kTile = 8;
constexpr std::size_t kAhead = 64;
constexpr std::size_t kGroup = BlockLayout::kGroup;

// Columns t2 .. t2 + cols - 1 of a band's rows (`rows` of them, laid out in
// blocks, or kept in place `stride` complex values apart), scaled, into la
// and lb: frame (t2 + u) * rows + t1 at [u * rows + t1]. Rows in place hold a
// and b together: a's value at an even index, b's after it.
struct ColumnCopy {
    const double* a;
    const double* b;
    std::size_t rows, stride, t2, cols;
    double scale;
    double* la;
    double* lb;
};

VARNEL_KERNEL void copy_row_columns(const ColumnCopy& c) {
    const std::size_t rows = c.rows, pitch = 2 * c.stride, cols = c.cols;
    const double scale = c.scale;
    for (std::size_t r = 0; r < rows; r += kTile) {
        const std::size_t tile = std::min(kTile, rows - r);
        const double* src = c.a + r * pitch + 2 * c.t2;
        double* __restrict wa = c.la + r;
        double* __restrict wb = c.lb + r;
        for (std::size_t u = 0; u < cols; ++u) {
            if (u % (kGroup / 2) == 0 && u + kAhead < cols)
                for (std::size_t v = 0; v < tile; ++v) __builtin_prefetch(src + v * pitch + 2 * (u + kAhead));
            for (std::size_t v = 0; v < tile; ++v) {
                wa[u * rows + v] = src[v * pitch + 2 * u] * scale;
                wb[u * rows + v] = src[v * pitch + 2 * u + 1] * scale;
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
// (BlockLayout, `stride` columns, a's and b's blocks apart) or kept in place
// (KeptRows, `stride` the pitch, a and b together in `a`): a run of frames
// is a run of columns. The loops read `scale` into a local first: a member
// might share memory with la or lb as far as the compiler knows, and be
// read again after every store.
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

    // Where a's value t2 of row t1 is kept.
    std::size_t at(std::size_t t1, std::size_t t2) const {
        return blocked ? BlockLayout{rows, stride}.at(t1, t2) : 2 * (t1 * stride + t2);
    }
    // b's value kept beside a's at m.
    double b_at(std::size_t m) const { return blocked ? b[m] : a[m + 1]; }

    // Frames before 0 or from n on.
    void mirrored(int64_t f0, int64_t f1) {
        const double scale = this->scale;
        for (int64_t f = f0; f < f1; ++f) {
            const std::size_t g = static_cast<std::size_t>(mirror_index(f, n));
            const std::size_t m = at(g % rows, g / rows);
            la[f - base] = a[m] * scale;
            lb[f - base] = b_at(m) * scale;
        }
    }

    // One row (kept in place): the frames are in time order already.
    void in_order(int64_t f0, int64_t f1) {
        const double scale = this->scale;
        for (int64_t f = f0; f < f1; ++f) {
            la[f - base] = a[2 * f] * scale;
            lb[f - base] = a[2 * f + 1] * scale;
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
            wb[r] = b_at(m) * scale;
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
      scratch_(scratches, 2 * kSideBySide * stretch_values) {}

void GainPass::add(const BandShape& shape, const double* values, bool first_band, std::size_t task, double* row) {
    const std::size_t q0 = task * kStretchesPerTask, q1 = std::min(stretches_, q0 + kStretchesPerTask);
    const int64_t c0 = static_cast<int64_t>(q0) * kAnchorEvery;
    const int64_t c1 = std::min(n_, static_cast<int64_t>(q1) * kAnchorEvery);
    if (shape.S == 0) {
        // An empty band adds exactly 0 to every frame.
        for (int64_t i = c0; i < c1; ++i) row[i] = (first_band ? 0.0 : row[i]) + 0.0;
        return;
    }
    const int64_t h = (window_ - 1) / 2;
    auto work = scratch_.take();
    // In blocks, b's blocks follow a's.
    const double* b = shape.blocked ? values + shape.values() / 2 : nullptr;
    // kSideBySide stretches gathered, then added, at a time.
    for (std::size_t p0 = q0; p0 < q1; p0 += kSideBySide) {
        const std::size_t p1 = std::min(q1, p0 + kSideBySide);
        Stretch stretches[kSideBySide];
        for (std::size_t q = p0; q < p1; ++q) {
            double* la = work.get() + 2 * (q - p0) * stretch_values_;
            double* lb = la + stretch_values_;
            const int64_t s0 = static_cast<int64_t>(q) * kAnchorEvery;
            const int64_t s1 = std::min(n_, s0 + kAnchorEvery);
            const int64_t base = s0 - h - 1;
            FrameGather{values, b, shape.R, shape.stride, shape.blocked, scale_, n_, base, la, lb}.run(s1 - s0 + 2 * h +
                                                                                                       2);
            stretches[q - p0] = {la, lb, base, s0, s1};
        }
        band_gain_leak(stretches, p1 - p0, window_, first_band, row);
    }
}

}  // namespace varnel
