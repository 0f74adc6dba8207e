// The channel entry point: input tests, the choice between one render and a
// split into intervals, the interval pool and the merged progress stream.

#include "render/channel.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "c14/constants.h"
#include "c14/resources.h"
#include "core/arith.h"
#include "core/errors.h"
#include "platform/thread_pool.h"
#include "render/full_render.h"
#include "render/state.h"

namespace varnel {

namespace {

int64_t frames_of_seconds(double seconds, int64_t sr) {
    return static_cast<int64_t>(round_half_even(seconds * static_cast<double>(sr)));
}

void place(Matrix<double>& rendered, const Matrix<double>& block, int64_t column) {
    for (std::size_t r = 0; r < rendered.rows(); ++r) {
        std::span<const double> src = block.row(r);
        std::copy(src.begin(), src.end(), rendered.row(r).begin() + column);
    }
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> _c14_split_intervals(int64_t start, int64_t stop, int64_t sr) {
    const int64_t span = stop - start;
    if (span < frames_of_seconds(C14_SPLIT_SECONDS, sr)) return {};
    const int64_t chunk_length = std::max<int64_t>(1, frames_of_seconds(C14_CHUNK_SECONDS, sr));
    const auto chunk_count = std::max<int64_t>(
        2, static_cast<int64_t>(std::ceil(static_cast<double>(span) / static_cast<double>(chunk_length))));
    const double s = static_cast<double>(stop - start) / static_cast<double>(chunk_count);
    std::vector<int64_t> bounds(static_cast<std::size_t>(chunk_count) + 1);
    for (int64_t k = 0; k < chunk_count; ++k)
        bounds[k] = static_cast<int64_t>(std::floor(static_cast<double>(start) + static_cast<double>(k) * s));
    bounds[chunk_count] = stop;
    std::vector<std::pair<int64_t, int64_t>> intervals;
    intervals.reserve(static_cast<std::size_t>(chunk_count));
    for (int64_t k = 0; k < chunk_count; ++k) intervals.emplace_back(bounds[k], bounds[k + 1]);
    return intervals;
}

int _c14_interval_workers(int workers, int64_t cpus, int active_channels, int time_workers) {
    const int64_t per = std::max(1, active_channels) * static_cast<int64_t>(time_workers);
    const int64_t by_cpu = per > 0 ? cpus / per : cpus;
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({2, workers, by_cpu})));
}

namespace {

// The progress of a split span: each interval reports its own units, the
// caller sees their truncated mean, one call at a time. Intervals may also
// wait for the progress of another.
class SplitProgress {
public:
    SplitProgress(const ProgressFn& progress, std::size_t intervals, int64_t total_units)
        : progress_(progress), completed_(intervals, 0), ended_(intervals, false), total_units_(total_units) {}

    // The callback handed to the render of interval `index`.
    ProgressFn for_interval(std::size_t index) {
        return [this, index](int64_t done, int64_t) {
            {
                std::lock_guard lock(lock_);
                completed_[index] = done;
                if (progress_) {
                    int64_t sum = 0;
                    for (int64_t c : completed_) sum += c;
                    const auto mean =
                        static_cast<int64_t>(static_cast<double>(sum) / static_cast<double>(completed_.size()));
                    progress_(std::min(mean, total_units_), total_units_);
                }
            }
            reported_.notify_all();
        };
    }

    // Interval `index` has ended, rendered or failed.
    void end(std::size_t index) {
        {
            std::lock_guard lock(lock_);
            ended_[index] = true;
        }
        reported_.notify_all();
    }

    // Waits until interval `index` has reported `units`, or has ended.
    void wait_for(std::size_t index, int64_t units) {
        std::unique_lock lock(lock_);
        reported_.wait(lock, [&] { return completed_[index] >= units || ended_[index]; });
    }

private:
    const ProgressFn& progress_;
    std::condition_variable reported_;
    std::vector<int64_t> completed_;
    std::vector<bool> ended_;
    int64_t total_units_;
    std::mutex lock_;
};

using IntervalResult = std::pair<std::size_t, Matrix<double>>;

// Runs render(i) for every interval on a pool of `time_workers` threads and
// hands each result to place() on the calling thread as soon as it is
// collected; a failure leaves only after every submitted interval has ended.
template <class RenderFn, class PlaceFn>
void render_on_pool(std::size_t intervals, int time_workers, RenderFn&& render, PlaceFn&& place_block) {
    ThreadPool pool(static_cast<std::size_t>(time_workers), "varnel-c14-time");
    std::vector<Task<IntervalResult>> pending;
    try {
        for (std::size_t index = 0; index < intervals; ++index)
            pending.push_back(pool.submit([&render, index] { return render(index); }));
        while (!pending.empty()) {
            pool.wait_any(pending);
            std::vector<Task<IntervalResult>> finished, waiting;
            for (auto& task : pending) (task.done() ? finished : waiting).push_back(std::move(task));
            pending = std::move(waiting);
            for (auto& task : finished) {
                auto [i, block] = task.get();
                place_block(i, block);
            }
        }
    } catch (...) {
        // Every submitted interval runs to its end before the failure leaves.
        pool.shutdown(false);
        throw;
    }
    pool.shutdown(false);
}

// A span of at least 60 s: its intervals rendered one after another or on
// the interval pool, each block copied into place as it arrives.
Matrix<double> render_split(const std::vector<std::span<const double>>& source_models, std::span<const double> residual,
                            int64_t sr, int64_t start, int64_t stop,
                            const std::vector<std::pair<int64_t, int64_t>>& intervals,
                            const ChannelRenderOptions& options) {
    const auto count = static_cast<int64_t>(source_models.size());
    const int time_workers = _c14_time_worker_count(stop - start, sr, count, options.active_channels);
    // Taken from the workspace, unzeroed (every column is placed from some
    // interval), when the first block arrives: it is not held while the first
    // intervals render, and it may reuse a matrix they gave back.
    Matrix<double> rendered;
    const int inner_workers = _c14_interval_workers(std::max(1, options.workers), probe_logical_cpus(),
                                                    options.active_channels, time_workers);
    const int64_t total_units = C14_PROGRESS_UNITS_PER_STEM * count;
    SplitProgress progress(options.progress, intervals.size(), total_units);
    // The intervals' large work matrices, and their blocks once placed, go to
    // the next interval instead of back to the system.
    RenderWorkspace own_workspace;
    RenderWorkspace& workspace = options.workspace ? *options.workspace : own_workspace;

    auto render_interval = [&](std::size_t index) {
        struct Ended {
            SplitProgress& progress;
            std::size_t index;
            ~Ended() { progress.end(index); }
        } ended{progress, index};
        // The first intervals on the pool start one after another, each once
        // the one before it has scored its stems (a unit per stem): their
        // scratch files then fill and empty at different times, and most of
        // their pages are gone before the system would write them to the
        // disk, which it does once too many of them wait to be written.
        if (index > 0 && index < static_cast<std::size_t>(time_workers)) progress.wait_for(index - 1, count);
        const auto [first, end] = intervals[index];
        return IntervalResult(index, _render_transient_release_tail_channel_interval(
                                         source_models, residual, sr, first, end, progress.for_interval(index),
                                         inner_workers, &workspace));
    };
    auto place_block = [&](std::size_t index, Matrix<double>& block) {
        // Every column is placed from some interval.
        if (rendered.empty())
            rendered = workspace.take<double>(static_cast<std::size_t>(count), static_cast<std::size_t>(stop - start));
        place(rendered, block, intervals[index].first - start);
        workspace.give(std::move(block));
    };
    if (time_workers <= 1) {
        for (std::size_t index = 0; index < intervals.size(); ++index) {
            auto [i, block] = render_interval(index);
            place_block(i, block);
        }
    } else {
        render_on_pool(intervals.size(), time_workers, render_interval, place_block);
    }

    if (options.progress) options.progress(total_units, total_units);
    return rendered;
}

}  // namespace

Matrix<double> render_transient_release_tail_channel(const std::vector<std::span<const double>>& source_models,
                                                     std::span<const double> residual, int64_t sr,
                                                     const ChannelRenderOptions& options) {
    const auto n = static_cast<int64_t>(residual.size());
    const int64_t stop = options.stop.value_or(n);
    const int64_t start = options.start;
    _c14_check_inputs(source_models, residual, start, stop, C14_NFFT);

    const auto intervals = _c14_split_intervals(start, stop, sr);
    if (intervals.empty())
        return _render_transient_release_tail_channel_interval(source_models, residual, sr, start, stop,
                                                               options.progress, std::max(1, options.workers),
                                                               options.workspace);
    return render_split(source_models, residual, sr, start, stop, intervals, options);
}

}  // namespace varnel
