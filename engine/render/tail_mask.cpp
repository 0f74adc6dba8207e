// The release-tail mask: where, per cell, the lagged allocation takes the place
// of the persistent one. A cell opens only where one stem is in the release
// tail of its own earlier, transient energy and dominates every history there.

#include <algorithm>
#include <vector>

#include "c14/array_ops.h"
#include "c14/kernel.h"
#include "render/cell_math.h"
#include "render/state.h"

namespace varnel {

namespace {

// Frames ahead that the calm gate looks at (1 .. 47).
constexpr int64_t kLookaheadSteps = 48;

// Floor of the denominator of every share and ratio of the mask.
constexpr double kFloor = 1e-30;

// Frames of a row whose gates are formed together; a span whose lag gate
// cannot raise the mask anywhere is skipped before the other gates.
constexpr std::size_t kChunk = 256;

// The loops below write std::max(a, b) out as (a < b ? b : a): calls would not
// be inlined into them, and they must vectorise.

// out[t] = num[t] / max(den[t], kFloor).
VARNEL_KERNEL void ratio_of(const double* __restrict num, const double* __restrict den, std::size_t n,
                            double* __restrict out) {
    for (std::size_t t = 0; t < n; ++t) {
        const double d = den[t];
        out[t] = num[t] / (d < kFloor ? kFloor : d);
    }
}

// The lag gate: smoothstep(max(s09 / max(t09, kFloor) - s10 / max(t10, kFloor), 0), 0.025, 0.18).
VARNEL_KERNEL void lag_gate(const float* __restrict s09, const double* __restrict t09, const float* __restrict s10,
                            const double* __restrict t10, std::size_t n, double* __restrict out) {
    for (std::size_t t = 0; t < n; ++t) {
        const double d09 = t09[t];
        const double d10 = t10[t];
        const double lagged = static_cast<double>(s09[t]) / (d09 < kFloor ? kFloor : d09);
        const double persistent = static_cast<double>(s10[t]) / (d10 < kFloor ? kFloor : d10);
        const double excess = lagged - persistent;
        out[t] = excess < 0.0 ? 0.0 : excess;
    }
    _c14_smoothstep(std::span<const double>(out, n), 0.025, 0.18, std::span<double>(out, n));
}

// Whether some product of gates that starts with g could raise the mask:
// every later factor lies in [0, 1] (or is not a number, which leaves the
// mask as it is), so the product never exceeds g and the final factor bw
// keeps it at or below g x bw, rounding included.
VARNEL_KERNEL bool can_raise(const double* __restrict g, const double* __restrict mask, double bw, std::size_t n) {
    bool any = false;
    for (std::size_t t = 0; t < n; ++t) any |= mask[t] < g[t] * bw;
    return any;
}

// product[t] *= smoothstep(ratio[t], e0, e1), or *= 1 - smoothstep when
// `inverted`; `ratio` is overwritten by the gate.
VARNEL_KERNEL void multiply_gate(double* __restrict product, double* __restrict ratio, std::size_t n, double e0,
                                 double e1, bool inverted) {
    _c14_smoothstep(std::span<const double>(ratio, n), e0, e1, std::span<double>(ratio, n));
    if (inverted)
        for (std::size_t t = 0; t < n; ++t) product[t] = product[t] * (1.0 - ratio[t]);
    else
        for (std::size_t t = 0; t < n; ++t) product[t] = product[t] * ratio[t];
}

// out[t] = max(a[t], a[t + shift]) over values that are never negative and
// never not-a-number, where the maximum is exact and order-free.
VARNEL_KERNEL void pair_max(const double* __restrict a, std::size_t shift, std::size_t n, double* __restrict out) {
    for (std::size_t t = 0; t < n; ++t) {
        const double x = a[t];
        const double y = a[t + shift];
        out[t] = x < y ? y : x;
    }
}

// lookahead[t] = the largest of 0.0 and the values P[t + k], k = 1 .. width,
// for t = 0 .. n - 1, where only P[1 .. ahead] exist (later ones count as
// 0.0). Values that are not a number never count, as in a running maximum
// from 0.0. The windows are built by doubling (2, 4, 8 .. values), so each
// value takes a few comparisons instead of `width`.
void look_ahead(const double* P, std::size_t ahead, std::size_t n, std::size_t width, double* lookahead,
                std::vector<double>& a, std::vector<double>& b) {
    if (width == 0) {
        std::fill(lookahead, lookahead + n, 0.0);
        return;
    }
    std::size_t span = 1;
    while (span * 2 <= width) span *= 2;
    const std::size_t len = n + width;
    a.resize(len);
    b.resize(len);
    // a[i] = max(0, P[i + 1]): a running maximum from 0.0 after one value.
    for (std::size_t i = 0; i < len; ++i) {
        const double p = i < ahead ? P[i + 1] : 0.0;
        a[i] = 0.0 < p ? p : 0.0;
    }
    // a[i] = the largest of the `s` values from i on.
    for (std::size_t s = 1; s < span; s *= 2) {
        pair_max(a.data(), s, len - s, b.data());
        std::swap(a, b);
    }
    // Two windows of `span` values cover the `width` values from t on.
    pair_max(a.data(), width - span, n, lookahead);
}

// mask[t] = max(mask[t], product[t] * bw).
VARNEL_KERNEL void raise_mask(double* __restrict mask, const double* __restrict product, double bw, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t) {
        const double m = mask[t];
        const double x = product[t] * bw;
        mask[t] = m < x ? x : m;
    }
}

VARNEL_KERNEL void widen(const float* __restrict from, double* __restrict to, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t) to[t] = from[t];
}

// Work rows of one thread, a chunk of frames each (P reaching `width` frames
// past the chunk for the look-ahead).
struct GateRows {
    std::vector<double> P, H, T, ratio, lookahead, product, a, b;
    explicit GateRows(std::size_t width)
        : P(kChunk + width), H(kChunk), T(kChunk), ratio(kChunk), lookahead(kChunk), product(kChunk) {}
};

// The rows of one stem that the gates read.
struct StemRows {
    MatrixView<const float> s09, s10, support, history, transient;
};

// The per-cell sums the gates divide by.
struct Totals {
    MatrixView<const double> scores09, scores10, histories;
};

// Raises mask[t0 .. t1) of bin b by stem i's product of gates, where it can.
void raise_chunk(const StemRows& stem, const Totals& totals, std::size_t b, std::size_t t0, std::size_t t1,
                 std::size_t F, std::size_t width, double bw, double* mask, GateRows& w) {
    const std::size_t n = t1 - t0;
    double* const g = w.product.data();
    double* const r = w.ratio.data();
    lag_gate(stem.s09.row(b).data() + t0, totals.scores09.row(b).data() + t0, stem.s10.row(b).data() + t0,
             totals.scores10.row(b).data() + t0, n, g);
    if (!can_raise(g, mask + t0, bw, n)) return;

    // P from t0 up to the look-ahead's reach, H and T over the chunk.
    const std::size_t reach = std::min(F, t1 + width) - t0;
    widen(stem.support.row(b).data() + t0, w.P.data(), reach);
    widen(stem.history.row(b).data() + t0, w.H.data(), n);
    widen(stem.transient.row(b).data() + t0, w.T.data(), n);
    const double* p = w.P.data();
    const double* h = w.H.data();

    // Decay gate: history well above the present support.
    ratio_of(h, p, n, r);
    multiply_gate(g, r, n, 2.0, 8.0, false);

    // Calm gate: the support of the next 47 frames stays well below the history.
    look_ahead(p, reach - 1, n, width, w.lookahead.data(), w.a, w.b);
    ratio_of(w.lookahead.data(), h, n, r);
    multiply_gate(g, r, n, 0.25, 0.9, true);

    // Dominance gate: this stem's history against all histories.
    ratio_of(h, totals.histories.row(b).data() + t0, n, r);
    multiply_gate(g, r, n, 0.6, 0.88, false);

    // Transient gate: how much of the history came from onsets.
    ratio_of(w.T.data(), h, n, r);
    multiply_gate(g, r, n, 0.2, 0.7, false);

    raise_mask(mask + t0, g, bw, n);
}

// Raises tail_mask over bins b0 .. b1 - 1 by one stem's product of gates.
void raise_by_stem(const C14RenderState& state, const StemRows& stem, const Totals& totals,
                   std::span<const double> band_weight, Matrix<double>& tail_mask, std::size_t b0, std::size_t b1) {
    const auto F = static_cast<std::size_t>(state.frames);
    const std::size_t width = std::min<std::size_t>(kLookaheadSteps, F) - 1;
    GateRows rows(width);
    for (std::size_t b = b0; b < b1; ++b) {
        // Bins at or below 350 Hz never open: their band weight is 0.
        const double bw = band_weight[b];
        if (bw == 0.0) continue;
        for (std::size_t t0 = 0; t0 < F; t0 += kChunk)
            raise_chunk(stem, totals, b, t0, std::min(F, t0 + kChunk), F, width, bw, tail_mask.row(b).data(), rows);
    }
}

}  // namespace

Matrix<double> run_tail_mask_stage(C14RenderState& state, MatrixView<const double> total09,
                                   MatrixView<const double> total10, MatrixView<const double> history_total,
                                   std::span<const double> bin_frequencies, RenderProgress& progress) {
    const auto B = static_cast<std::size_t>(state.bins);
    const auto F = static_cast<std::size_t>(state.frames);
    const std::vector<double> band_weight = _c14_smoothstep(bin_frequencies, 350.0, 700.0);

    // Stem after stem (the mask keeps the largest product, in stem order), the
    // bins of each stem in bands over the workers.
    const Totals totals{total09, total10, history_total};
    Matrix<double> tail_mask = state.workspace->take<double>(B, F);
    for_bin_bands(state, [&](std::size_t b0, std::size_t b1) {
        std::fill(tail_mask.row(b0).data(), tail_mask.row(b0).data() + (b1 - b0) * F, 0.0);
    });
    // Each stem's five rows, every bin of them read in before its gates.
    ScratchArray* const arrays[] = {state.scores09.get(), state.scores10.get(), state.support_scores.get(),
                                    state.histories.get(), state.transient_histories.get()};
    StemRow buffers[] = {stem_row_buffer(state, *arrays[0]), stem_row_buffer(state, *arrays[1]),
                         stem_row_buffer(state, *arrays[2]), stem_row_buffer(state, *arrays[3]),
                         stem_row_buffer(state, *arrays[4])};
    const StemRows stem{buffers[0]->view(), buffers[1]->view(), buffers[2]->view(), buffers[3]->view(),
                        buffers[4]->view()};
    for (int64_t i = 0; i < state.count; ++i) {
        const auto s = static_cast<std::size_t>(i);
        for_bin_bands(state, [&](std::size_t b0, std::size_t b1) {
            for (std::size_t a = 0; a < std::size(arrays); ++a)
                arrays[a]->read(s * arrays[a]->row_size() + b0 * F, (b1 - b0) * F, buffers[a]->data() + b0 * F);
            raise_by_stem(state, stem, totals, band_weight, tail_mask, b0, b1);
        });
        // The mask is the last stage to read these rows: their blocks are
        // freed now where the file system can punch holes, and those of their
        // pages that the system has not yet written to the disk are dropped
        // unwritten.
        for (ScratchArray* rows : arrays) rows->discard_row(s);
        progress.unit();
    }

    for_bin_bands(state, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t k = b0 * F; k < b1 * F; ++k) tail_mask.data()[k] *= 0.8;
    });
    return tail_mask;
}

}  // namespace varnel
