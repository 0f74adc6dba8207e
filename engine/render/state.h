// The shared state of one full channel render and the stage operations that
// read and write it. Internal to the renderer; the public entry point is
// render/channel.h.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "platform/scratch_array.h"
#include "platform/tempdir.h"
#include "platform/thread_pool.h"
#include "render/full_render.h"
#include "render/workspace.h"

namespace varnel {

// Moving-average length, in transform frames, of the residual power and of the
// coherence terms of stem scoring.
inline constexpr int64_t C14_COHERENCE_FRAMES = 9;

// The shared state of one full render: its inputs, the residual's spectrum and
// power, and the seven scratch arrays in the render's scratch directory.
//
// The "09" and "10" families belong to the render's two candidate allocations
// of the residual: "09" is the lagged endpoint (each stem's share taken from
// its lagged scores), "10" the persistent endpoint (shares from its persistent
// scores). The final render blends the two cell by cell.
//
// Scratch rows: a stage reads a stem's row of an array from its file into a
// work buffer in one call and writes a row it made from a buffer in one call
// (StemRow); nothing of the files is mapped into the process. The per-cell
// sums over stems are added from those buffers, in stem order, as each stem's
// task is done. The tail mask, the last stage to read the per-cell arrays,
// and the final render, the last to read the endpoints, give each stem's
// blocks up as soon as they are done with it.
//
// Failures: a stage raises FileSystemError when a scratch row cannot be read
// or written (the file and the reason in words: a full disk, a file-size
// limit), std::bad_alloc when its work matrices cannot be had, and what its
// own steps raise (the projection stage: ValueError for a bad
// VARNEL_C14_PROJECTION_WORKERS; a progress callback: whatever it throws).
// It ends its tasks before the failure leaves it; the rows already written
// stay in the files until the scratch directory goes.
//
// Threads: the stages run one after another on the render's own thread, which
// alone writes the state's writable fields, outside the stages' parallel
// parts. What each stage writes, and where:
//   scoring           rows of support_scores, scores09, scores10: a task per
//                     stem on a pool of its own; the sums of the scores on
//                     the render's thread; then gives back the power
//   first allocation  rows of output09, output10: a task per stem on the row
//                     pool; their sum `carried` on the render's thread
//   projection        residual_spectrum (its frames) and projection_power
//                     (bands of bins) first, shared out between the
//                     render's thread and the row pool; projection_fft_workers
//                     and transient_band on the render's thread; then rows
//                     of scores09, scores10: a task per stem on a pool of
//                     its own, its frames split over the row pool; their sums
//                     on the render's thread
//   history           rows of histories, transient_histories: a task per
//                     stem on the row pool; their sum on the render's
//                     thread
//   tail mask         the mask: bands of bins on the row pool
//   final render      the rendered rows: a task per stem on the row pool
// A task writes only its own stem's rows (or its band's bins, or its part's
// frames) and gives up only its own rows. Everything else it reads (the
// inputs, the residual's spectrum and power, projection_power, transient_band,
// the totals a stage is given) stays unchanged while the tasks run. Flushes
// and discards of whole arrays run once a stage's tasks have ended.
class C14RenderState {
public:
    // Creates the scratch arrays of source_models.size() stems over a signal
    // of n samples in `scratch`, in the order support, lagged, persistent,
    // endpoint-09, endpoint-10, history, transient-history; each reads as
    // zeros until written. Stages run their parts on `row_pool`, at most
    // `workers` threads at once (without a pool, everything on the calling
    // thread), and take their large work matrices from `workspace` (the
    // state's own without one). The state must not outlive `scratch`, the
    // pool or the workspace.
    C14RenderState(std::vector<std::span<const double>> source_models, int64_t n, int64_t sr,
                   Matrix<std::complex<float>> residual_spectrum, Matrix<float> residual_power,
                   ScratchDirectory& scratch, RenderWorkspace* workspace = nullptr, ThreadPool* row_pool = nullptr,
                   int workers = 1);
    C14RenderState(const C14RenderState&) = delete;
    C14RenderState& operator=(const C14RenderState&) = delete;

    // Inputs.
    const std::vector<std::span<const double>> source_models;
    const int64_t sr;

    // (count, bins, frames) of the per-cell scratch arrays; n samples per signal row.
    const int64_t count;
    const int64_t bins;
    const int64_t frames;
    const int64_t samples;

    // Scratch arrays of 32-bit floats in files; row i belongs to stem i.
    const std::unique_ptr<ScratchArray> support_scores;  // count x B x F: the stem weight of each cell
    const std::unique_ptr<ScratchArray> scores09;  // count x B x F: lagged scores, later lagged projections
    const std::unique_ptr<ScratchArray> scores10;  // count x B x F: persistent scores, later persistent projections
    const std::unique_ptr<ScratchArray> output09;  // count x n: model plus the stem's share by scores09
    const std::unique_ptr<ScratchArray> output10;  // count x n: model plus the stem's share by scores10
    const std::unique_ptr<ScratchArray> histories;  // count x B x F: decaying history of the stem weight
    const std::unique_ptr<ScratchArray> transient_histories;  // count x B x F: the same, onset-gated

    // The render's thread budget and its row pool: a stage runs its stems or
    // bands of bins on the pool, at most `workers` threads at once. Without a
    // pool everything runs on the calling thread.
    ThreadPool* const row_pool;
    const int workers;

    // Where the render's large work matrices come from and go back to.
    RenderWorkspace* const workspace;

    // Spectrum of the residual, bins x frames: the projection stage replaces
    // it with that of `carried`, and the render gives it back to the
    // workspace once the final render is done.
    Matrix<std::complex<float>> residual_spectrum;

    // Written by the projection stage for the later stages: |carried
    // spectrum|^2 widened (given back once the projections are done), the FFT
    // threads of each endpoint transform of a projection task, and one flag
    // per bin for 500 Hz .. 12 kHz (read by the history stage).
    Matrix<double> projection_power;
    int projection_fft_workers = 1;
    std::vector<uint8_t> transient_band;

    // The residual's power smoothed over C14_COHERENCE_FRAMES, bins x frames;
    // read by stem scoring, which gives it back to the workspace once done.
    const Matrix<float>& residual_power() const { return residual_power_; }
    void release_residual_power() { workspace->give(std::move(residual_power_)); }

    int64_t cells() const { return bins * frames; }

private:
    RenderWorkspace own_workspace_;
    Matrix<float> residual_power_;
};

// The progress bookkeeping of one render: `total` units, counted on the
// render's own thread.
struct RenderProgress {
    const ProgressFn* callback = nullptr;
    int64_t total = 0;
    int64_t counter = 0;
    void unit() {
        ++counter;
        if (callback && *callback) (*callback)(counter, total);
    }
};

// Runs task(i, fft_workers) for every stem i and then(i) on the calling thread
// in stem order, each as soon as task i has finished; a task's value, if it
// returns one, goes to then(i, value). Up to `workers` tasks run at once on
// the row pool, each allowed fft_workers threads for its transforms, so that
// tasks x fft_workers stays within `workers`; with one task at a time
// everything runs on the calling thread. At most twice that many tasks are
// submitted ahead of then(), so whatever a task hands to then() is held for a
// bounded number of stems, however many there are.
template <class TaskFn, class ThenFn>
void for_each_stem(const C14RenderState& state, TaskFn&& task, ThenFn&& then) {
    const int at_once = static_cast<int>(std::min<int64_t>(std::max(1, state.workers), state.count));
    const int fft_workers = std::max(1, state.workers / std::max(1, at_once));
    run_in_order(at_once > 1 ? state.row_pool : nullptr, static_cast<std::size_t>(state.count),
                 2 * static_cast<std::size_t>(at_once), [&](std::size_t i) { return task(i, fft_workers); }, then);
}

// Runs part(b0, b1) over contiguous bands of bins covering 0 .. bins - 1, one
// band per worker: the first on the calling thread, the others on the row pool.
template <class Fn>
void for_bin_bands(const C14RenderState& state, Fn&& part) {
    const auto bins = static_cast<std::size_t>(state.bins);
    const std::size_t bands = state.row_pool ? std::min<std::size_t>(std::max(1, state.workers), bins) : 1;
    const std::size_t per = bins / bands, extra = bins % bands;
    run_parts(state.row_pool, bands, [&](std::size_t k) {
        const std::size_t b0 = k * per + std::min(k, extra);
        part(b0, b0 + per + (k < extra ? 1 : 0));
    });
}

// Discards scratch arrays that nothing reads any more, one array per worker
// at a time (see ScratchArray::discard).
void discard_arrays(const C14RenderState& state, std::initializer_list<ScratchArray*> arrays);

// A stem's row of one scratch array in a work buffer of the render's
// workspace: bins x frames for the per-cell arrays, 1 x n for the endpoint
// arrays. Stages move whole rows between the files and such buffers (see
// ScratchArray::read_row).
using StemRow = RenderWorkspace::Lease<float>;
// A buffer shaped like a row of `rows`, its contents unspecified.
StemRow stem_row_buffer(const C14RenderState& state, const ScratchArray& rows);
// Row `stem` of `rows`, read into a buffer.
StemRow read_stem_row(const C14RenderState& state, const ScratchArray& rows, std::size_t stem);

// Per-cell sums over stems (bins x frames, 64-bit), built one stem at a time
// in stem order as each stage's stems come, each stem's row added from the
// work buffer it is in.
class StemSum {
public:
    explicit StemSum(const C14RenderState& state);
    // Adds stem `stem`'s values (bins x frames); stems come 0, 1, 2 ... in
    // order (std::logic_error otherwise: the sums start at stem 0).
    void add(const float* values, std::size_t stem);
    Matrix<double> take() { return std::move(total_); }

private:
    Matrix<double> total_;
    std::size_t next_stem_ = 0;
};

// A stem's rows of scores09 and scores10 (the lagged and the persistent
// ones), still in their work buffers once written to the files: by scoring,
// then again by the projection.
struct ScoreRows {
    StemRow lagged, persistent;
};

// The per-cell sums over stems of scores09 and scores10, (total09, total10).
class ScoreSums {
public:
    explicit ScoreSums(const C14RenderState& state) : lagged_(state), persistent_(state) {}
    // Adds stem `stem`'s rows; stems come 0, 1, 2 ... in order.
    void add(const ScoreRows& rows, std::size_t stem) {
        lagged_.add(rows.lagged->data(), stem);
        persistent_.add(rows.persistent->data(), stem);
    }
    std::pair<Matrix<double>, Matrix<double>> take() { return {lagged_.take(), persistent_.take()}; }

private:
    StemSum lagged_, persistent_;
};

// Stem scoring: writes row `index` of support_scores, scores09 and scores10.
int64_t score_source(C14RenderState& state, const std::pair<int64_t, std::span<const double>>& item);
// Scores every stem (several at once when memory and the budget allow), then
// flushes the three arrays it wrote; returns (total09, total10), the per-cell
// sums of the scores.
std::pair<Matrix<double>, Matrix<double>> run_scoring_stage(C14RenderState& state, RenderProgress& progress);

// The first allocation: the endpoint rows of every stem from (total09,
// total10), the per-cell sums of the scores; returns `carried` (1 x n), the
// residual as the persistent endpoint placed it.
Matrix<double> run_first_allocation(C14RenderState& state, const Matrix<double>& total09,
                                    const Matrix<double>& total10, RenderProgress& progress);

// The projection stage; replaces the residual spectrum with that of `carried`,
// rewrites scores09/scores10 with projections and returns the new totals
// (total09, total10). `workers` is the render's thread budget.
std::pair<Matrix<double>, Matrix<double>> run_projection_stage(C14RenderState& state,
                                                               std::span<const double> carried, int workers,
                                                               RenderProgress& progress);

// Frequencies of the 1025 bins and the 500 Hz .. 12 kHz band.
std::vector<double> c14_bin_frequencies(int64_t sr);
std::vector<uint8_t> c14_transient_band(std::span<const double> bin_frequencies);

// The history stage and its per-stem operation; returns the per-cell sums of
// the histories.
Matrix<double> run_history_stage(C14RenderState& state, RenderProgress& progress);
// Writes stem `index`'s rows of histories and transient_histories; returns
// the history, still in its buffer.
StemRow build_history(C14RenderState& state, int64_t index);
// The onset weights of one stem's support (bins x frames).
std::vector<double> c14_onset_weights(MatrixView<const double> support, std::span<const uint8_t> transient_band);
std::vector<double> c14_onset_weights(MatrixView<const float> support, std::span<const uint8_t> transient_band);

// The release-tail mask, 0 .. 0.8 per cell, from the per-cell sums of the
// projections and of the histories.
Matrix<double> run_tail_mask_stage(C14RenderState& state, MatrixView<const double> total09,
                                   MatrixView<const double> total10, MatrixView<const double> history_total,
                                   std::span<const double> bin_frequencies, RenderProgress& progress);

// The final render: columns start .. stop - 1 of every stem, its persistent
// endpoint moved toward its lagged one by `tail_mask`.
Matrix<double> run_final_render(C14RenderState& state, const Matrix<double>& tail_mask, int64_t start, int64_t stop,
                                RenderProgress& progress);

}  // namespace varnel
