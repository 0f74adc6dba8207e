// The history stage: onset weights of each stem's in-band support and the two
// decaying histories of its support (plain and onset-gated).

#include <algorithm>
#include <cmath>
#include <vector>

#include "c14/array_ops.h"
#include "render/state.h"

namespace varnel {

namespace {
// Frames before an onset can count, and the span of the envelope's previous mean.
constexpr int64_t kOnsetFrames = 39;
}  // namespace

namespace {

// The onset weights of a support plane of any element type, read row by row
// and widened to 64-bit.
template <class T>
std::vector<double> onset_weights(MatrixView<const T> support, std::span<const uint8_t> transient_band) {
    const std::size_t F = support.cols;
    std::vector<double> envelope(F, 0.0);
    std::size_t band_rows = 0;
    for (std::size_t b = 0; b < support.rows; ++b) {
        if (!transient_band[b]) continue;
        ++band_rows;
        const T* p = support.row(b).data();
        for (std::size_t t = 0; t < F; ++t) envelope[t] += static_cast<double>(p[t]);
    }
    // Below 1000 Hz of sample rate no bin lies in the band: no onsets at all.
    if (band_rows == 0) return std::vector<double>(F, 0.0);

    const std::vector<double> previous = _c14_previous_mean(envelope, kOnsetFrames);
    std::vector<double> ratio(F);
    for (std::size_t t = 0; t < F; ++t) ratio[t] = envelope[t] / std::max(previous[t], 1e-30);
    std::vector<double> onset = _c14_smoothstep(std::span<const double>(ratio), 1.8, 5.0);

    // Spectral flatness of the band: geometric over arithmetic mean.
    const double rows = static_cast<double>(band_rows);
    std::vector<double> arithmetic(F), floor(F), log_sum(F, 0.0);
    for (std::size_t t = 0; t < F; ++t) {
        arithmetic[t] = envelope[t] / rows;
        floor[t] = std::max(arithmetic[t] * 1e-6, 1e-30);
    }
    for (std::size_t b = 0; b < support.rows; ++b) {
        if (!transient_band[b]) continue;
        const T* p = support.row(b).data();
        for (std::size_t t = 0; t < F; ++t) log_sum[t] += std::log(static_cast<double>(p[t]) + floor[t]);
    }
    std::vector<double>& flatness = ratio;
    for (std::size_t t = 0; t < F; ++t) {
        const double geometric = std::exp(log_sum[t] / rows);
        flatness[t] = geometric / std::max(arithmetic[t] + floor[t], 1e-30);
    }
    const std::vector<double> flat_gate = _c14_smoothstep(std::span<const double>(flatness), 0.04, 0.22);
    for (std::size_t t = 0; t < F; ++t) onset[t] *= flat_gate[t];
    for (std::size_t t = 0; t < F && t < static_cast<std::size_t>(kOnsetFrames); ++t) onset[t] = 0.0;
    return onset;
}

void widen_row(const float* __restrict from, double* __restrict to, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<double>(from[k]);
}

void round_row(const double* __restrict from, float* __restrict to, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<float>(from[k]);
}

}  // namespace

std::vector<double> c14_onset_weights(MatrixView<const double> support, std::span<const uint8_t> transient_band) {
    return onset_weights(support, transient_band);
}

std::vector<double> c14_onset_weights(MatrixView<const float> support, std::span<const uint8_t> transient_band) {
    return onset_weights(support, transient_band);
}

StemRow build_history(C14RenderState& state, int64_t index) {
    const auto i = static_cast<std::size_t>(index);
    const auto B = static_cast<std::size_t>(state.bins);
    const auto F = static_cast<std::size_t>(state.frames);
    const StemRow support_row = read_stem_row(state, *state.support_scores, i);
    const MatrixView<const float> support = support_row->view();
    const std::vector<double> onset = c14_onset_weights(support, state.transient_band);

    // Bin by bin: the rows are independent, so each bin's support is widened
    // and its histories built in frame-long buffers that stay in cache, then
    // rounded into the rows' buffers, every cell of them.
    std::vector<double> current(F), history(F), transient(F);
    StemRow history_row = stem_row_buffer(state, *state.histories);
    StemRow transient_row = stem_row_buffer(state, *state.transient_histories);
    MatrixView<float> h = history_row->view();
    MatrixView<float> th = transient_row->view();
    for (std::size_t b = 0; b < B; ++b) {
        widen_row(support.row(b).data(), current.data(), F);
        _c14_history(MatrixView<const double>{current.data(), 1, F, F}, onset, state.sr, {history.data(), 1, F, F},
                     {transient.data(), 1, F, F});
        round_row(history.data(), h.row(b).data(), F);
        round_row(transient.data(), th.row(b).data(), F);
    }
    state.histories->write_row(i, history_row->data());
    state.transient_histories->write_row(i, transient_row->data());
    return history_row;
}

Matrix<double> run_history_stage(C14RenderState& state, RenderProgress& progress) {
    StemSum total(state);
    for_each_stem(
        state, [&](std::size_t i, int) { return build_history(state, static_cast<int64_t>(i)); },
        [&](std::size_t i, const StemRow& history) {
            total.add(history->data(), i);
            progress.unit();
        });
    state.histories->flush();
    state.transient_histories->flush();
    return total.take();
}

}  // namespace varnel
