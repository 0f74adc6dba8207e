// The full render of one channel signal: scoring, the two candidate
// allocations, projection, histories, the release-tail mask and the final
// blend, with the per-stem spectral data in memory-mapped scratch files.

#include "render/full_render.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <tuple>

#include "c14/array_ops.h"
#include "c14/constants.h"
#include "c14/prefetch.h"
#include "c14/resources.h"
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

const char* const kInvalidInputs = "invalid candidate-14 allocation inputs or interval";

bool all_finite(std::span<const double> x) {
    bool ok = true;
    for (double v : x) ok &= std::isfinite(v);
    return ok;
}

void sum_rows(MappedFloatFile& scores, int64_t count, Matrix<double>& total) {
    double* t = total.data();
    const std::size_t cells = total.size();
    std::fill(t, t + cells, 0.0);
    for (int64_t i = 0; i < count; ++i) {
        std::span<const float> row = scores.row(static_cast<std::size_t>(i));
        for (std::size_t k = 0; k < cells; ++k) t[k] += row[k];
        scores.release(static_cast<std::size_t>(i));
    }
}

Matrix<uint8_t> above(const Matrix<double>& total, double threshold) {
    Matrix<uint8_t> active(total.rows(), total.cols());
    const double* t = total.data();
    uint8_t* a = active.data();
    for (std::size_t k = 0; k < total.size(); ++k) a[k] = t[k] > threshold;
    return active;
}

}  // namespace

C14RenderState::C14RenderState(std::vector<std::span<const double>> models, int64_t n, int64_t rate,
                               Matrix<std::complex<float>> spectrum, Matrix<float> power, ScratchDirectory& scratch)
    : source_models(std::move(models)),
      sr(rate),
      residual_spectrum(std::move(spectrum)),
      residual_power(std::move(power)),
      count(static_cast<int64_t>(source_models.size())),
      bins(C14_BINS),
      frames(c14_frame_count(n)),
      samples(n) {
    const std::vector<int64_t> cell_shape{count, bins, frames};
    const std::vector<int64_t> signal_shape{count, n};
    auto mapped = [&](const std::string& label) {
        return std::make_unique<MappedFloatFile>(scratch.file(label + ".dat"), cell_shape);
    };
    support_scores = mapped("support");
    scores09 = mapped("lagged");
    scores10 = mapped("persistent");
    output09 = std::make_unique<MappedFloatFile>(scratch.file("endpoint-09.dat"), signal_shape);
    output10 = std::make_unique<MappedFloatFile>(scratch.file("endpoint-10.dat"), signal_shape);
    histories = mapped("history");
    transient_histories = mapped("transient-history");
}

void _c14_check_inputs(const std::vector<std::span<const double>>& source_models, std::span<const double> residual,
                       int64_t start, int64_t stop, int64_t minimum_frames) {
    const auto n = static_cast<int64_t>(residual.size());
    if (!(0 <= start && start < stop && stop <= n) || source_models.empty()) throw ValueError(kInvalidInputs);
    if (n < minimum_frames)
        throw ValueError("Candidate 14 needs at least " + std::to_string(minimum_frames) + " audio frames");
    if (!all_finite(residual)) throw FloatingPointError("non-finite candidate-14 residual");
    for (const auto& model : source_models)
        if (static_cast<int64_t>(model.size()) != n || !all_finite(model))
            throw ValueError("candidate-14 models must match the finite residual");
}

void _c14_check_render(MatrixView<const double> rendered, const std::vector<std::span<const double>>& source_models,
                       std::span<const double> residual, int64_t start, int64_t stop) {
    for (std::size_t r = 0; r < rendered.rows; ++r)
        if (!all_finite(rendered.row(r))) throw FloatingPointError("non-finite candidate-14 allocation");

    double error = 0.0;
    double peak = 0.0;
    for (int64_t j = start; j < stop; ++j) {
        double expected = residual[j];
        for (const auto& model : source_models) expected += model[j];
        const std::size_t c = static_cast<std::size_t>(j - start);
        double sum = rendered.rows ? rendered(0, c) : 0.0;
        for (std::size_t r = 1; r < rendered.rows; ++r) sum += rendered(r, c);
        error = std::max(error, std::abs(sum - expected));
        peak = std::max(peak, std::abs(expected));
    }
    const double tolerance = 2e-06 * std::max(1.0, peak);
    if (error > tolerance)
        throw FloatingPointError("candidate-14 allocation failed conservation (" + format_general(error) + ")");
}

Matrix<double> _render_transient_release_tail_channel_full(const std::vector<std::span<const double>>& source_models,
                                                           std::span<const double> residual, int64_t sr,
                                                           int64_t start, std::optional<int64_t> stop_arg,
                                                           const ProgressFn& progress, int workers) {
    const auto n = static_cast<int64_t>(residual.size());
    const int64_t stop = stop_arg.value_or(n);
    const auto count = static_cast<int64_t>(source_models.size());
    _c14_check_inputs(source_models, residual, start, stop);
    workers = std::max(1, workers);

    const auto B = static_cast<std::size_t>(C14_BINS);
    const auto F = static_cast<std::size_t>(c14_frame_count(n));
    Matrix<std::complex<float>> residual_spectrum(B, F);
    _c14_transform(residual, residual_spectrum.view(), workers);

    RenderProgress units{&progress, C14_PROGRESS_UNITS_PER_STEM * count, 0};
    if (progress) progress(0, units.total);

    Matrix<double> rendered;
    {
        // The scratch scope: closes in reverse (arrays unmapped, row pool
        // joined, directory removed) however the block is left.
        ScratchDirectory scratch("varnel-c14-");
        ThreadPool row_pool(static_cast<std::size_t>(workers), "varnel-c14-row");
        Matrix<float> residual_power;
        {
            Matrix<float> power(B, F);
            const auto* r = residual_spectrum.data();
            float* p = power.data();
            for (std::size_t k = 0; k < B * F; ++k) p[k] = squared_magnitude(r[k]);
            residual_power = _c14_uniform_filter1d(power.view(), C14_COHERENCE_FRAMES, &row_pool, workers);
        }
        C14RenderState state(source_models, n, sr, std::move(residual_spectrum), std::move(residual_power), scratch);

        const int stem_workers = _c14_stem_worker_count(state.cells(), workers);

        // Scoring, several stems at once when memory and the budget allow.
        {
            using Item = std::pair<int64_t, std::span<const double>>;
            std::vector<Item> items;
            items.reserve(source_models.size());
            for (int64_t i = 0; i < count; ++i) items.emplace_back(i, source_models[static_cast<std::size_t>(i)]);
            auto score = [&state](const Item& item) { return score_source(state, item); };
            auto results = _ordered_prefetch(score, std::move(items), stem_workers);
            while (results.next()) units.unit();
        }
        state.support_scores->flush();
        state.scores09->flush();
        state.scores10->flush();
        state.residual_power = {};  // read by scoring only

        // First allocation: the residual shared by the lagged and by the
        // persistent scores; `carried` is the residual as actually placed.
        Matrix<double> total09(B, F), total10(B, F);
        sum_rows(*state.scores09, count, total09);
        sum_rows(*state.scores10, count, total10);
        std::vector<double> carried(static_cast<std::size_t>(n), 0.0);
        {
            const Matrix<uint8_t> active09 = above(total09, 1e-25);
            const Matrix<uint8_t> active10 = above(total10, 1e-25);
            std::vector<double> part(static_cast<std::size_t>(n));
            auto share_lease = state.real_planes.take(B, F);  // one stem's shares, reused
            Matrix<double>& share = *share_lease;
            for (int64_t i = 0; i < count; ++i) {
                const auto s = static_cast<std::size_t>(i);
                std::span<const double> m = source_models[s];
                {
                    _c14_normalized(state.scores09->plane(s), total09, active09, count, share.view());
                    _c14_inverse(share.view(), state.residual_spectrum.view(), part, workers);
                    float* out = state.output09->row(s).data();
                    for (int64_t j = 0; j < n; ++j) out[j] = static_cast<float>(m[j] + part[j]);
                }
                {
                    _c14_normalized(state.scores10->plane(s), total10, active10, count, share.view());
                    _c14_inverse(share.view(), state.residual_spectrum.view(), part, workers);
                    float* out = state.output10->row(s).data();
                    for (int64_t j = 0; j < n; ++j) {
                        out[j] = static_cast<float>(m[j] + part[j]);
                        carried[j] += static_cast<double>(out[j]) - m[j];
                    }
                }
                for (MappedFloatFile* rows :
                     {state.scores09.get(), state.scores10.get(), state.output09.get(), state.output10.get()})
                    rows->release(s);
                units.unit();
            }
        }
        state.output09->flush();
        state.output10->flush();
        state.real_planes.clear();  // the projections hold their own spectra

        std::tie(total09, total10) = run_projection_stage(state, carried, workers, units);
        carried = {};
        run_history_stage(state, units);
        const std::vector<double> frequencies = c14_bin_frequencies(sr);
        const Matrix<double> tail_mask = run_tail_mask_stage(state, total09, total10, frequencies, units);
        total09 = {};
        total10 = {};

        // Final render: each stem moves from its persistent allocation toward
        // its lagged one by the tail mask, cell by cell.
        rendered = Matrix<double>(static_cast<std::size_t>(count), static_cast<std::size_t>(stop - start));
        {
            auto x09_lease = state.double_spectra.take(B, F);
            auto x10_lease = state.double_spectra.take(B, F);
            Matrix<std::complex<double>>& X09 = *x09_lease;
            Matrix<std::complex<double>>& X10 = *x10_lease;
            std::vector<double> wide(static_cast<std::size_t>(n)), correction(static_cast<std::size_t>(n));
            for (int64_t i = 0; i < count; ++i) {
                const auto s = static_cast<std::size_t>(i);
                std::span<const float> row09 = state.output09->row(s);
                std::copy(row09.begin(), row09.end(), wide.begin());
                _c14_transform(std::span<const double>(wide), X09.view(), workers);
                std::span<const float> row10 = state.output10->row(s);
                std::copy(row10.begin(), row10.end(), wide.begin());
                _c14_transform(std::span<const double>(wide), X10.view(), workers);

                auto* x9 = X09.data();
                const auto* x10 = X10.data();
                const double* mask = tail_mask.data();
                for (std::size_t k = 0; k < B * F; ++k) {
                    const double w = mask[k];
                    x9[k] = {w * (x9[k].real() - x10[k].real()), w * (x9[k].imag() - x10[k].imag())};
                }
                _c14_inverse(X09.view(), correction, workers);

                double* out = rendered.row(s).data();
                for (int64_t j = start; j < stop; ++j) out[j - start] = wide[j] + correction[j];
                state.output09->release(s);
                state.output10->release(s);
                units.unit();
            }
        }
    }

    _c14_check_render(rendered, source_models, residual, start, stop);
    return rendered;
}

std::pair<int64_t, int64_t> _c14_interval_window(int64_t start, int64_t stop, int64_t n) {
    const int64_t before = C14_WARMUP_HOPS * C14_HOP;
    const int64_t after = C14_TAIL_HOPS * C14_HOP;
    const int64_t window_start = std::max<int64_t>(0, floor_div(start - before, C14_HOP) * C14_HOP);
    const int64_t window_stop = std::min<int64_t>(n, floor_div(stop + after + C14_HOP - 1, C14_HOP) * C14_HOP);
    return {window_start, window_stop};
}

Matrix<double> _render_transient_release_tail_channel_interval(
    const std::vector<std::span<const double>>& source_models, std::span<const double> residual, int64_t sr,
    int64_t start, int64_t stop, const ProgressFn& progress, int workers) {
    const auto n = static_cast<int64_t>(residual.size());
    if (start == 0 && stop == n)
        return _render_transient_release_tail_channel_full(source_models, residual, sr, 0, std::nullopt, progress,
                                                           workers);

    const auto [window_start, window_stop] = _c14_interval_window(start, stop, n);
    // Views of the caller's rows, clamped to each row so that a bad interval or
    // a short model reaches the full render's own tests.
    auto cut = [&](std::span<const double> row) {
        const auto size = static_cast<int64_t>(row.size());
        const int64_t lo = std::clamp<int64_t>(window_start, 0, size);
        const int64_t hi = std::clamp<int64_t>(window_stop, lo, size);
        return row.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    };
    std::vector<std::span<const double>> models;
    models.reserve(source_models.size());
    for (const auto& m : source_models) models.push_back(cut(m));
    return _render_transient_release_tail_channel_full(models, cut(residual), sr, start - window_start,
                                                       stop - window_start, progress, workers);
}

}  // namespace varnel
