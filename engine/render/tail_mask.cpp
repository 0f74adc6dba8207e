// The release-tail mask: where, per cell, the lagged allocation takes the place
// of the persistent one. A cell opens only where one stem is in the release
// tail of its own earlier, transient energy and dominates every history there.

#include <algorithm>
#include <vector>

#include "c14/array_ops.h"
#include "render/state.h"

namespace varnel {

namespace {

// Frames ahead that the calm gate looks at (1 .. 47).
constexpr int64_t kLookaheadSteps = 48;

// out[t] *= smoothstep(ratio[t], e0, e1), or *= 1 - smoothstep when `inverted`.
void multiply_gate(std::span<double> out, std::span<const double> ratio, double e0, double e1,
                   bool inverted = false) {
    const std::vector<double> gate = _c14_smoothstep(ratio, e0, e1);
    if (inverted)
        for (std::size_t t = 0; t < out.size(); ++t) out[t] = out[t] * (1.0 - gate[t]);
    else
        for (std::size_t t = 0; t < out.size(); ++t) out[t] = out[t] * gate[t];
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
            const float* l9 = s09.row(b).data();
            const float* p10 = s10.row(b).data();
            const double* t9 = total09.row(b).data();
            const double* t10 = total10.row(b).data();
            const double* htot = history_total.row(b).data();
            for (std::size_t t = 0; t < F; ++t) {
                P[t] = sup(b, t);
                H[t] = his(b, t);
                T[t] = tra(b, t);
            }

            // Lag gate: how much larger the lagged share is than the persistent one.
            for (std::size_t t = 0; t < F; ++t) {
                const double lagged = static_cast<double>(l9[t]) / std::max(t9[t], 1e-30);
                const double persistent = static_cast<double>(p10[t]) / std::max(t10[t], 1e-30);
                ratio[t] = std::max(lagged - persistent, 0.0);
            }
            {
                const std::vector<double> lag_gate = _c14_smoothstep(std::span<const double>(ratio), 0.025, 0.18);
                std::copy(lag_gate.begin(), lag_gate.end(), product.begin());
            }

            // Decay gate: history well above the present support.
            for (std::size_t t = 0; t < F; ++t) ratio[t] = H[t] / std::max(P[t], 1e-30);
            multiply_gate(product, ratio, 2.0, 8.0);

            // Calm gate: the support of the next 47 frames stays well below the history.
            std::fill(lookahead.begin(), lookahead.end(), 0.0);
            for (std::size_t step = 1; step < steps; ++step)
                for (std::size_t t = 0; t + step < F; ++t) lookahead[t] = std::max(lookahead[t], P[t + step]);
            for (std::size_t t = 0; t < F; ++t) ratio[t] = lookahead[t] / std::max(H[t], 1e-30);
            multiply_gate(product, ratio, 0.25, 0.9, true);

            // Dominance gate: this stem's history against all histories.
            for (std::size_t t = 0; t < F; ++t) ratio[t] = H[t] / std::max(htot[t], 1e-30);
            multiply_gate(product, ratio, 0.6, 0.88);

            // Transient gate: how much of the history came from onsets.
            for (std::size_t t = 0; t < F; ++t) ratio[t] = T[t] / std::max(H[t], 1e-30);
            multiply_gate(product, ratio, 0.2, 0.7);

            double* mask = tail_mask.row(b).data();
            for (std::size_t t = 0; t < F; ++t) mask[t] = std::max(mask[t], product[t] * bw);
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
