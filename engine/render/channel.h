// The renderer's entry point: one channel's residual shared among the stems
// over start .. stop, a long span split into intervals of about 20 s.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/matrix.h"

namespace varnel {

// Progress units each stem reports in a render: scoring, first allocation,
// projection, history, release-tail mask and final render.
inline constexpr int64_t C14_PROGRESS_UNITS_PER_STEM = 6;

class RenderWorkspace;

struct ChannelRenderOptions {
    int64_t start = 0;
    std::optional<int64_t> stop;  // default: the residual's length
    // Called as progress(done, total), total = C14_PROGRESS_UNITS_PER_STEM x stems; never by two threads at once.
    std::function<void(int64_t done, int64_t total)> progress;
    int workers = 1;          // thread budget of one render
    int active_channels = 1;  // channels the caller renders at the same time
    // Where the renders take their large work matrices and their row
    // buffers; shared by the caller's channels. Each render takes its own
    // without one.
    RenderWorkspace* workspace = nullptr;
};

// Returns one row per model (model plus its share of the residual) and
// stop - start columns; the column sums match residual plus models to within
// 2e-06 x max(1, peak). Every pool and scratch directory is gone when it
// returns or raises.
//
// Failures, with the renderer's messages: ValueError for invalid inputs and
// FloatingPointError for a non-finite residual before the render, and for a
// result that is non-finite or not conserved after it. In mid-render:
// ValueError for an invalid VARNEL_C14_PROJECTION_WORKERS, FileSystemError
// when a scratch directory or file cannot be made, read or written, Error
// when a thread cannot be started, std::bad_alloc when memory runs out, and
// whatever `progress` throws.
Matrix<double> render_transient_release_tail_channel(const std::vector<std::span<const double>>& source_models,
                                                     std::span<const double> residual, int64_t sr,
                                                     const ChannelRenderOptions& options = {});

// The intervals of a span start .. stop of at least 60 s at `sr`; empty for a
// shorter span, which is rendered in one piece.
std::vector<std::pair<int64_t, int64_t>> _c14_split_intervals(int64_t start, int64_t stop, int64_t sr);

// Thread budget of every interval render of a split span.
int _c14_interval_workers(int workers, int64_t cpus, int active_channels, int time_workers);

}  // namespace varnel
