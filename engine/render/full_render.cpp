// The full render of one channel signal: scoring, the two candidate
// allocations, projection, histories, the release-tail mask and the final
// blend, with the per-stem spectral data in scratch files.

#include "render/full_render.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "c14/array_ops.h"
#include "c14/constants.h"
#include "c14/transform.h"
#include "core/arith.h"
#include "core/errors.h"
#include "platform/format.h"
#include "platform/tempdir.h"
#include "platform/thread_pool.h"
#include "render/cell_math.h"
#include "render/channel.h"
#include "render/state.h"

namespace varnel {

namespace {

// Shares one channel's residual among its stem models and hands back the requested columns. The
// interval entry cuts a window with context around the request and passes it to the full render,
// which tests its inputs, transforms the residual and smooths its power. A single C14RenderState
// then carries spectrum, scratch arrays, pool and workspace through the stages; large matrices are
// taken from the workspace and given back once their last reader is done. The finished columns are
// tested against residual plus models after the scratch files have gone.
const char* const kInvalidInputs = "invalid candidate-14 allocation inputs or interval";

// Accumulates over the whole span without an early exit. An empty span counts as finite, so length
// has to be tested separately.
bool all_finite(std::span<const double> x) {
    bool ok = true;
    for (double v : x) ok &= std::isfinite(v);
    return ok;
}

// One scratch array of `shape`, a file "<label>.dat" in `scratch`.
std::unique_ptr<ScratchArray> scratch_array(ScratchDirectory& scratch, const std::string& label,
                                            const std::vector<int64_t>& shape) {
    return std::make_unique<ScratchArray>(scratch.file(label + ".dat"), shape);
}

// The residual's power, squared magnitudes smoothed over C14_COHERENCE_FRAMES
// frames, its bands of rows filtered on the row pool.
Matrix<float> smoothed_power(const Matrix<std::complex<float>>& spectrum, ThreadPool& row_pool, int workers,
                             RenderWorkspace& workspace) {
    auto power = workspace.lease<float>(spectrum.rows(), spectrum.cols());
    const auto* r = spectrum.data();
    float* p = power->data();
    // One flat index walks both matrices, which works because they are taken with the same rows
    // and columns.
    for (std::size_t k = 0; k < power->size(); ++k) p[k] = squared_magnitude(r[k]);
    Matrix<float> smoothed = workspace.take<float>(spectrum.rows(), spectrum.cols());
    _c14_uniform_filter1d(power->view(), C14_COHERENCE_FRAMES, smoothed.view(), &row_pool, workers);
    return smoothed;
}

// Every stage after the residual spectrum, inside the scratch scope.
Matrix<double> run_stages(C14RenderState& state, int64_t start, int64_t stop, RenderProgress& progress) {
    // These two totals feed only the first allocation, so their matrices go back to the workspace
    // before the projection needs new ones.
    auto [total09, total10] = run_scoring_stage(state, progress);
    Matrix<double> carried = run_first_allocation(state, total09, total10, progress);
    RenderWorkspace& ws = *state.workspace;
    ws.give(std::move(total09));
    ws.give(std::move(total10));

    // The same two names now hold the projection's totals, which the tail mask reads below; the
    // scoring totals are already given back. Only row 0 of the first allocation's result is passed
    // on, so that matrix can be released straight after.
    std::tie(total09, total10) = run_projection_stage(state, carried.row(0), state.workers, progress);
    ws.give(std::move(carried));
    Matrix<double> history_total = run_history_stage(state, progress);
    Matrix<double> tail_mask =
        run_tail_mask_stage(state, total09, total10, history_total, c14_bin_frequencies(state.sr), progress);
    ws.give(std::move(total09));
    ws.give(std::move(total10));
    ws.give(std::move(history_total));
    // Only the endpoint rows are read from here on.
    discard_arrays(state, {state.support_scores.get(), state.scores09.get(), state.scores10.get(),
                           state.histories.get(), state.transient_histories.get()});
    // The endpoint arrays have to outlive this call; they are discarded only once the rendered
    // columns exist.
    Matrix<double> rendered = run_final_render(state, tail_mask, start, stop, progress);
    discard_arrays(state, {state.output09.get(), state.output10.get()});
    ws.give(std::move(tail_mask));
    // Empties the state's spectrum, so no stage that reads it may be added after this point.
    ws.give(std::move(state.residual_spectrum));
    return rendered;
}

}  // namespace

// Members are initialised in declaration order, not in the order of this list. source_models,
// count, bins and frames must therefore stay declared ahead of the scratch arrays, whose shapes
// use them. count reads the member, since the parameter `models` has been moved from by then.
// Spectral arrays have three dimensions and the endpoints two, which is how stem_row_buffer tells
// them apart.
C14RenderState::C14RenderState(std::vector<std::span<const double>> models, int64_t n, int64_t rate,
                               Matrix<std::complex<float>> spectrum, Matrix<float> power, ScratchDirectory& scratch,
                               RenderWorkspace* lender, ThreadPool* pool, int worker_limit)
    : source_models(std::move(models)),
      sr(rate),
      count(static_cast<int64_t>(source_models.size())),
      bins(C14_BINS),
      frames(c14_frame_count(n)),
      samples(n),
      support_scores(scratch_array(scratch, "support", {count, bins, frames})),
      scores09(scratch_array(scratch, "lagged", {count, bins, frames})),
      scores10(scratch_array(scratch, "persistent", {count, bins, frames})),
      output09(scratch_array(scratch, "endpoint-09", {count, n})),
      output10(scratch_array(scratch, "endpoint-10", {count, n})),
      histories(scratch_array(scratch, "history", {count, bins, frames})),
      transient_histories(scratch_array(scratch, "transient-history", {count, bins, frames})),
      row_pool(pool),
      workers(worker_limit),
      workspace(lender ? lender : &own_workspace_),
      residual_spectrum(std::move(spectrum)),
      residual_power_(std::move(power)) {}

void _c14_check_inputs(const std::vector<std::span<const double>>& source_models, std::span<const double> residual,
                       int64_t start, int64_t stop, int64_t minimum_frames) {
    const auto n = static_cast<int64_t>(residual.size());
    // An empty residual fails here too, since no start < stop <= 0 exists with start >= 0. Written
    // as a negated conjunction so that every bound has to hold.
    if (!(0 <= start && start < stop && stop <= n) || source_models.empty()) throw ValueError(kInvalidInputs);
    // The channel entry passes C14_NFFT as the minimum, while the full render keeps the default of
    // 0 and so accepts a shorter signal.
    if (n < minimum_frames)
        throw ValueError("Candidate 14 needs at least " + std::to_string(minimum_frames) + " audio frames");
    if (!all_finite(residual)) throw FloatingPointError("non-finite candidate-14 residual");
    // Length is compared before the values are scanned, and either failure raises ValueError,
    // unlike a non-finite residual.
    for (const auto& model : source_models)
        if (static_cast<int64_t>(model.size()) != n || !all_finite(model))
            throw ValueError("candidate-14 models must match the finite residual");
}

void _c14_check_render(MatrixView<const double> rendered, const std::vector<std::span<const double>>& source_models,
                       std::span<const double> residual, int64_t start, int64_t stop) {
    // Must come before the sums: std::max(error, NaN) keeps the old error, so a NaN cell would
    // pass the conservation test unnoticed.
    for (std::size_t r = 0; r < rendered.rows; ++r)
        if (!all_finite(rendered.row(r))) throw FloatingPointError("non-finite candidate-14 allocation");

    double error = 0.0;
    double peak = 0.0;
    for (int64_t j = start; j < stop; ++j) {
        double expected = residual[j];
        for (const auto& model : source_models) expected += model[j];
        // Residual and models are indexed by signal position, rendered by column: with start =
        // 1000, sample 1000 is column 0.
        const std::size_t c = static_cast<std::size_t>(j - start);
        double sum = rendered.rows ? rendered(0, c) : 0.0;
        for (std::size_t r = 1; r < rendered.rows; ++r) sum += rendered(r, c);
        error = std::max(error, std::abs(sum - expected));
        peak = std::max(peak, std::abs(expected));
    }
    // One tolerance serves the whole span, set by its loudest expected sum: a peak of 0.5 gives
    // 2e-06, a peak of 4 gives 8e-06. An error equal to the tolerance passes.
    const double tolerance = 2e-06 * std::max(1.0, peak);
    if (error > tolerance)
        throw FloatingPointError("candidate-14 allocation failed conservation (" + format_general(error) + ")");
}

// Deals the arrays out in strides, so each is discarded by exactly one part. With 5 arrays and 2
// workers, part 0 takes arrays 0, 2 and 4 and part 1 takes 1 and 3.
void discard_arrays(const C14RenderState& state, std::initializer_list<ScratchArray*> arrays) {
    const std::vector<ScratchArray*> list(arrays);
    const std::size_t parts = std::min<std::size_t>(list.size(), static_cast<std::size_t>(std::max(1, state.workers)));
    run_parts(state.row_pool, parts, [&](std::size_t k) {
        for (std::size_t a = k; a < list.size(); a += parts) list[a]->discard();
    });
}

// Sizes the buffer for one stem: bins x frames for a spectral array, a single row of row_size()
// values for an endpoint array.
StemRow stem_row_buffer(const C14RenderState& state, const ScratchArray& rows) {
    const std::vector<int64_t>& shape = rows.shape();
    if (shape.size() == 3)
        return state.workspace->lease<float>(static_cast<std::size_t>(shape[1]), static_cast<std::size_t>(shape[2]));
    return state.workspace->lease<float>(1, rows.row_size());
}

StemRow read_stem_row(const C14RenderState& state, const ScratchArray& rows, std::size_t stem) {
    StemRow row = stem_row_buffer(state, rows);
    rows.read_row(stem, row->data());
    return row;
}

StemSum::StemSum(const C14RenderState& state)
    : total_(state.workspace->take<double>(static_cast<std::size_t>(state.bins),
                                           static_cast<std::size_t>(state.frames))) {}

// Adds one stem's cells in double precision. Stems must arrive as 0, 1, 2 and so on, because stem
// 0 overwrites whatever the matrix held and later ones add to it. Adding 0.0 turns a first value
// of -0.0 into +0.0. `values` must hold as many cells as the total and must not overlap it.
void StemSum::add(const float* __restrict values, std::size_t stem) {
    // The matrix is taken unzeroed: a stem out of order would leave stale cells.
    if (stem != next_stem_)
        throw std::logic_error("stem sums out of order: stem " + std::to_string(stem) + " where " +
                               std::to_string(next_stem_) + " was due");
    ++next_stem_;
    double* __restrict total = total_.data();
    const std::size_t cells = total_.size();
    // The first stem's sums start from 0.0, as if added to zeros.
    if (stem == 0)
        for (std::size_t k = 0; k < cells; ++k) total[k] = 0.0 + values[k];
    else
        for (std::size_t k = 0; k < cells; ++k) total[k] += values[k];
}

Matrix<double> _render_transient_release_tail_channel_full(const std::vector<std::span<const double>>& source_models,
                                                           std::span<const double> residual, int64_t sr,
                                                           int64_t start, std::optional<int64_t> stop_arg,
                                                           const ProgressFn& progress, int workers,
                                                           RenderWorkspace* workspace) {
    const auto n = static_cast<int64_t>(residual.size());
    const int64_t stop = stop_arg.value_or(n);
    const auto count = static_cast<int64_t>(source_models.size());
    // Tested before any transform, thread or scratch directory is started, so bad input costs only
    // the scan.
    _c14_check_inputs(source_models, residual, start, stop);
    workers = std::max(1, workers);

    // Declared outside the scratch scope so that it outlives the state, which keeps a pointer to
    // it.
    RenderWorkspace own;
    RenderWorkspace& ws = workspace ? *workspace : own;
    Matrix<std::complex<float>> residual_spectrum =
        ws.take<std::complex<float>>(C14_BINS, static_cast<std::size_t>(c14_frame_count(n)));
    _c14_transform(residual, residual_spectrum.view(), workers);

    RenderProgress units{&progress, C14_PROGRESS_UNITS_PER_STEM * count, 0};
    if (progress) progress(0, units.total);

    Matrix<double> rendered;
    {
        // The scratch scope: closes in reverse (arrays closed, row pool
        // joined, directory removed) however the block is left.
        ScratchDirectory scratch("varnel-c14-");
        ThreadPool row_pool(static_cast<std::size_t>(workers), "varnel-c14-row");
        row_pool.start_threads();  // every stage may use all of them
        // Needs the spectrum, so it has to run before the next statement moves the spectrum into
        // the state.
        Matrix<float> residual_power = smoothed_power(residual_spectrum, row_pool, workers, ws);
        C14RenderState state(source_models, n, sr, std::move(residual_spectrum), std::move(residual_power), scratch,
                             &ws, &row_pool, workers);
        rendered = run_stages(state, start, stop, units);
    }

    // Runs after the scratch scope has closed, so a failed test leaves no directory or row pool
    // behind.
    _c14_check_render(rendered, source_models, residual, start, stop);
    return rendered;
}

// Rounds the start down and the stop up to whole hops, then clamps to the signal. With 65536
// frames before, 32768 after and a hop of 256, the interval 100000 .. 200000 gives 34304 ..
// 232960. A start of 1000 clamps to 0, and a signal of 220000 frames ends the window at 220000,
// which need not be a multiple of the hop.
std::pair<int64_t, int64_t> _c14_interval_window(int64_t start, int64_t stop, int64_t n) {
    const int64_t before = C14_WARMUP_HOPS * C14_HOP;
    const int64_t after = C14_TAIL_HOPS * C14_HOP;
    const int64_t window_start = std::max<int64_t>(0, floor_div(start - before, C14_HOP) * C14_HOP);
    const int64_t window_stop = std::min<int64_t>(n, floor_div(stop + after + C14_HOP - 1, C14_HOP) * C14_HOP);
    return {window_start, window_stop};
}

Matrix<double> _render_transient_release_tail_channel_interval(
    const std::vector<std::span<const double>>& source_models, std::span<const double> residual, int64_t sr,
    int64_t start, int64_t stop, const ProgressFn& progress, int workers, RenderWorkspace* workspace) {
    const auto n = static_cast<int64_t>(residual.size());
    // An interval covering the whole signal has no context to add, so it skips the window.
    if (start == 0 && stop == n)
        return _render_transient_release_tail_channel_full(source_models, residual, sr, 0, std::nullopt, progress,
                                                           workers, workspace);

    const auto [window_start, window_stop] = _c14_interval_window(start, stop, n);
    // Views of the caller's rows, clamped to each row so that a bad interval or
    // a short model reaches the full render's own tests.
    auto cut = [&, window_start = window_start, window_stop = window_stop](std::span<const double> row) {
        const auto size = static_cast<int64_t>(row.size());
        const int64_t lo = std::clamp<int64_t>(window_start, 0, size);
        // Using lo as the lower bound keeps hi - lo from going negative. For the window 34304 ..
        // 232960, a model of 50000 samples yields 15696, which no longer matches a full-length
        // residual's cut and is rejected by the length test.
        const int64_t hi = std::clamp<int64_t>(window_stop, lo, size);
        return row.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    };
    std::vector<std::span<const double>> models;
    models.reserve(source_models.size());
    for (const auto& m : source_models) models.push_back(cut(m));
    // Shifts the interval into window coordinates: 100000 .. 200000 in a window from 34304 becomes
    // 65696 .. 165696. The column count stays stop - start, so the context never reaches the
    // caller.
    return _render_transient_release_tail_channel_full(models, cut(residual), sr, start - window_start,
                                                       stop - window_start, progress, workers, workspace);
}

}  // namespace varnel
