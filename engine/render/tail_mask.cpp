// The release-tail mask: where, per cell, the lagged allocation takes the place
// of the persistent one. A cell opens only where one stem is in the release
// tail of its own earlier, transient energy and dominates every history there.

#include <algorithm>
#include <vector>

#include "c14/array_ops.h"
#include "render/cell_math.h"
#include "render/state.h"

namespace varnel {

namespace {

// Frames ahead that the calm gate looks at (1 .. 47).
constexpr int64_t kLookaheadSteps = 48;

// Floor of the denominator of every share and ratio of the mask.
constexpr double kFloor = 1e-30;

// The loops below write std::max(a, b) out as (a < b ? b : a): calls would not
// be inlined into them, and they must vectorise.

// out[t] = num[t] / max(den[t], kFloor).
VARNEL_VECTOR_LOOP void ratio_of(const double* __restrict num, const double* __restrict den, std::size_t n,
                                 double* __restrict out) {
    for (std::size_t t = 0; t < n; ++t) {
        const double d = den[t];
        out[t] = num[t] / (d < kFloor ? kFloor : d);
    }
}

// out[t] = max(s09[t] / max(t09[t], kFloor) - s10[t] / max(t10[t], kFloor), 0).
VARNEL_VECTOR_LOOP void share_excess(const float* __restrict s09, const double* __restrict t09,
                                     const float* __restrict s10, const double* __restrict t10, std::size_t n,
                                     double* __restrict out) {
    for (std::size_t t = 0; t < n; ++t) {
        const double d09 = t09[t];
        const double d10 = t10[t];
        const double lagged = static_cast<double>(s09[t]) / (d09 < kFloor ? kFloor : d09);
        const double persistent = static_cast<double>(s10[t]) / (d10 < kFloor ? kFloor : d10);
        const double excess = lagged - persistent;
        out[t] = excess < 0.0 ? 0.0 : excess;
    }
}

// product[t] *= smoothstep(ratio[t], e0, e1), or *= 1 - smoothstep when
// `inverted`; `ratio` is overwritten by the gate.
VARNEL_VECTOR_LOOP void multiply_gate(double* __restrict product, double* __restrict ratio, std::size_t n, double e0,
                                      double e1, bool inverted = false) {
    _c14_smoothstep(std::span<const double>(ratio, n), e0, e1, std::span<double>(ratio, n));
    if (inverted)
        for (std::size_t t = 0; t < n; ++t) product[t] = product[t] * (1.0 - ratio[t]);
    else
        for (std::size_t t = 0; t < n; ++t) product[t] = product[t] * ratio[t];
}

// lookahead[t] = the largest P[t + k] for k = 1 .. steps - 1 with t + k < n,
// 0.0 where there is none.
VARNEL_VECTOR_LOOP void look_ahead(const double* __restrict P, std::size_t n, std::size_t steps,
                                   double* __restrict lookahead) {
    for (std::size_t t = 0; t < n; ++t) lookahead[t] = 0.0;
    for (std::size_t step = 1; step < steps; ++step) {
        const double* __restrict ahead = P + step;
        for (std::size_t t = 0; t + step < n; ++t) {
            const double a = lookahead[t];
            const double p = ahead[t];
            lookahead[t] = a < p ? p : a;
        }
    }
}

// mask[t] = max(mask[t], product[t] * bw).
VARNEL_VECTOR_LOOP void raise_mask(double* __restrict mask, const double* __restrict product, double bw,
                                   std::size_t n) {
    for (std::size_t t = 0; t < n; ++t) {
        const double m = mask[t];
        const double x = product[t] * bw;
        mask[t] = m < x ? x : m;
    }
}

void widen(const float* __restrict from, double* __restrict to, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t) to[t] = from[t];
}

}  // namespace

Matrix<double> run_tail_mask_stage(C14RenderState& state, MatrixView<const double> total09,
                                   MatrixView<const double> total10, std::span<const double> bin_frequencies,
                                   RenderProgress& progress) {
    const auto B = static_cast<std::size_t>(state.bins);
    const auto F = static_cast<std::size_t>(state.frames);

    Matrix<double> history_total(B, F, 0.0);
    for (int64_t i = 0; i < state.count; ++i) {
        std::span<const float> h = state.histories->row(static_cast<std::size_t>(i));
        double* tot = history_total.data();
        for (std::size_t k = 0; k < B * F; ++k) tot[k] += h[k];
        state.histories->release(static_cast<std::size_t>(i));
    }
    const std::vector<double> band_weight = _c14_smoothstep(bin_frequencies, 350.0, 700.0);

    Matrix<double> tail_mask(B, F, 0.0);
    std::vector<double> P(F), H(F), T(F), ratio(F), lookahead(F), product(F);
    const std::size_t steps = std::min<std::size_t>(kLookaheadSteps, F);

    for (int64_t i = 0; i < state.count; ++i) {
        const auto s = static_cast<std::size_t>(i);
        MatrixView<const float> s09 = state.scores09->plane(s);
        MatrixView<const float> s10 = state.scores10->plane(s);
        MatrixView<const float> sup = state.support_scores->plane(s);
        MatrixView<const float> his = state.histories->plane(s);
        MatrixView<const float> tra = state.transient_histories->plane(s);

        for (std::size_t b = 0; b < B; ++b) {
            // Bins at or below 350 Hz never open: their band weight is 0.
            const double bw = band_weight[b];
            if (bw == 0.0) continue;
            const double* htot = history_total.row(b).data();
            double* const p = P.data();
            double* const h = H.data();
            double* const r = ratio.data();
            double* const g = product.data();
            widen(sup.row(b).data(), p, F);
            widen(his.row(b).data(), h, F);
            widen(tra.row(b).data(), T.data(), F);

            // Lag gate: how much larger the lagged share is than the persistent one.
            share_excess(s09.row(b).data(), total09.row(b).data(), s10.row(b).data(), total10.row(b).data(), F, g);
            _c14_smoothstep(std::span<const double>(g, F), 0.025, 0.18, std::span<double>(g, F));

            // Decay gate: history well above the present support.
            ratio_of(h, p, F, r);
            multiply_gate(g, r, F, 2.0, 8.0);

            // Calm gate: the support of the next 47 frames stays well below the history.
            look_ahead(p, F, steps, lookahead.data());
            ratio_of(lookahead.data(), h, F, r);
            multiply_gate(g, r, F, 0.25, 0.9, true);

            // Dominance gate: this stem's history against all histories.
            ratio_of(h, htot, F, r);
            multiply_gate(g, r, F, 0.6, 0.88);

            // Transient gate: how much of the history came from onsets.
            ratio_of(T.data(), h, F, r);
            multiply_gate(g, r, F, 0.2, 0.7);

            raise_mask(tail_mask.row(b).data(), g, bw, F);
        }
        for (MappedFloatFile* rows : {state.scores09.get(), state.scores10.get(), state.support_scores.get(),
                                      state.histories.get(), state.transient_histories.get()})
            rows->release(s);
        progress.unit();
    }

    for (double& v : tail_mask.flat()) v *= 0.8;
    return tail_mask;
}

}  // namespace varnel
