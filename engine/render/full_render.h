// The full render of one channel signal and the interval window around it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/matrix.h"

namespace varnel {

class RenderWorkspace;

using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// The renderer's input tests, in this order: a non-empty `source_models` and
// 0 <= start < stop <= n; at least `minimum_frames` residual samples; a finite
// residual; models of exactly n finite values. Raises ValueError or
// FloatingPointError with the renderer's messages.
void _c14_check_inputs(const std::vector<std::span<const double>>& source_models, std::span<const double> residual,
                       int64_t start, int64_t stop, int64_t minimum_frames = 0);

// Shares `residual` among the stems over the whole signal it is given and
// returns columns start .. stop - 1 of the rendered stems (one row per model).
// `workers` >= 1 is the render's thread budget; `workspace`, when given, lends
// and takes back the render's large work matrices (see render/workspace.h).
Matrix<double> _render_transient_release_tail_channel_full(const std::vector<std::span<const double>>& source_models,
                                                           std::span<const double> residual, int64_t sr,
                                                           int64_t start = 0, std::optional<int64_t> stop = {},
                                                           const ProgressFn& progress = {}, int workers = 1,
                                                           RenderWorkspace* workspace = nullptr);

// The tests after a render: no non-finite value, and column sums within
// 2e-06 x max(1, peak of the expected sum) of residual plus models over
// start .. stop - 1. Raises FloatingPointError otherwise.
void _c14_check_render(MatrixView<const double> rendered, const std::vector<std::span<const double>>& source_models,
                       std::span<const double> residual, int64_t start, int64_t stop);

// Renders frames start .. stop - 1 over a window with 65536 frames of context
// before and 32768 after, both ends on the 256-frame grid of the signal.
Matrix<double> _render_transient_release_tail_channel_interval(
    const std::vector<std::span<const double>>& source_models, std::span<const double> residual, int64_t sr,
    int64_t start, int64_t stop, const ProgressFn& progress = {}, int workers = 1,
    RenderWorkspace* workspace = nullptr);

// (window_start, window_stop) of the interval start .. stop in a signal of n frames.
std::pair<int64_t, int64_t> _c14_interval_window(int64_t start, int64_t stop, int64_t n);

}  // namespace varnel
