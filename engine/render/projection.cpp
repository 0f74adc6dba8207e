// The projection stage: how much of the residual as actually placed each stem
// received under each candidate allocation, cell by cell.

#include <algorithm>
#include <complex>
#include <vector>

#include "c14/constants.h"
#include "c14/resources.h"
#include "c14/transform.h"
#include "platform/thread_pool.h"
#include "render/cell_math.h"
#include "render/state.h"

namespace varnel {

std::vector<double> c14_bin_frequencies(int64_t sr) {
    // Evenly spaced from 0 to sr / 2, both ends included.
    const int64_t B = C14_BINS;
    const double top = static_cast<double>(sr) / 2.0;
    const double step = top / static_cast<double>(B - 1);
    std::vector<double> f(static_cast<std::size_t>(B));
    for (int64_t k = 0; k < B; ++k) f[k] = static_cast<double>(k) * step;
    f[B - 1] = top;
    return f;
}

std::vector<uint8_t> c14_transient_band(std::span<const double> bin_frequencies) {
    std::vector<uint8_t> band(bin_frequencies.size());
    for (std::size_t k = 0; k < band.size(); ++k)
        band[k] = bin_frequencies[k] >= 500.0 && bin_frequencies[k] <= 12000.0;
    return band;
}

namespace {

// Writes max(Re((E - M) x conj(C)) / max(power, 1e-30), 0) into `out`.
void write_projection(MatrixView<const std::complex<double>> E, MatrixView<const std::complex<float>> M,
                      MatrixView<const std::complex<float>> C, const Matrix<double>& power, MatrixView<float> out) {
    for (std::size_t b = 0; b < out.rows; ++b) {
        const auto* e = E.row(b).data();
        const auto* m = M.row(b).data();
        const auto* c = C.row(b).data();
        const double* p = power.row(b).data();
        float* o = out.row(b).data();
        for (std::size_t t = 0; t < out.cols; ++t) {
            const double dr = e[t].real() - static_cast<double>(m[t].real());
            const double di = e[t].imag() - static_cast<double>(m[t].imag());
            const double cr = c[t].real();
            const double ci = c[t].imag();
            const double proj = (dr * cr + di * ci) / std::max(p[t], 1e-30);
            o[t] = static_cast<float>(std::max(proj, 0.0));
        }
    }
}

}  // namespace

int64_t project_stem(C14RenderState& state, int64_t index) {
    const auto B = static_cast<std::size_t>(state.bins);
    const auto F = static_cast<std::size_t>(state.frames);
    const auto i = static_cast<std::size_t>(index);
    std::span<const double> model = state.source_models[i];

    auto m_lease = state.single_spectra.take(B, F);
    Matrix<std::complex<float>>& M = *m_lease;
    _c14_transform(model, M.view(), 1);

    std::vector<double> wide(model.size());
    auto e_lease = state.double_spectra.take(B, F);
    Matrix<std::complex<double>>& E = *e_lease;
    for (int which = 0; which < 2; ++which) {
        MappedFloatFile& endpoint = which == 0 ? *state.output09 : *state.output10;
        MappedFloatFile& scores = which == 0 ? *state.scores09 : *state.scores10;
        std::span<const float> row = endpoint.row(i);
        std::copy(row.begin(), row.end(), wide.begin());
        _c14_transform(std::span<const double>(wide), E.view(), state.projection_fft_workers);
        write_projection(E.view(), M.view(), state.residual_spectrum.view(), state.projection_power,
                         scores.plane(i));
        endpoint.release(i);
        scores.release(i);
    }
    return index;
}

std::pair<Matrix<double>, Matrix<double>> run_projection_stage(C14RenderState& state,
                                                               std::span<const double> carried, int workers,
                                                               RenderProgress& progress) {
    const auto B = static_cast<std::size_t>(state.bins);
    const auto F = static_cast<std::size_t>(state.frames);
    const int64_t count = state.count;

    _c14_transform(carried, state.residual_spectrum.view(), workers);
    state.projection_power = Matrix<double>(B, F);
    {
        const auto* c = state.residual_spectrum.data();
        double* p = state.projection_power.data();
        for (std::size_t k = 0; k < B * F; ++k) p[k] = static_cast<double>(squared_magnitude(c[k]));
    }

    const int projection_workers = _c14_projection_worker_count(count, state.cells(), workers);
    state.projection_fft_workers = std::max(1, workers / projection_workers);
    state.transient_band = c14_transient_band(c14_bin_frequencies(state.sr));

    if (projection_workers == 1) {
        for (int64_t i = 0; i < count; ++i) {
            project_stem(state, i);
            progress.unit();
        }
    } else {
        ThreadPool pool(static_cast<std::size_t>(projection_workers), "varnel-c14-project");
        std::vector<Task<int64_t>> tasks;
        tasks.reserve(static_cast<std::size_t>(count));
        try {
            for (int64_t i = 0; i < count; ++i)
                tasks.push_back(pool.submit([&state, i] { return project_stem(state, i); }));
            for (auto& task : tasks) {
                task.get();
                progress.unit();
            }
        } catch (...) {
            // Queued projections never start; running ones finish first.
            pool.shutdown(true);
            throw;
        }
        pool.shutdown(true);
    }

    // Only the projections read these; free them for the later stages.
    state.single_spectra.clear();
    state.double_spectra.clear();
    state.projection_power = {};
    state.scores09->flush();
    state.scores10->flush();

    std::pair<Matrix<double>, Matrix<double>> totals{Matrix<double>(B, F, 0.0), Matrix<double>(B, F, 0.0)};
    for (int64_t i = 0; i < count; ++i) {
        std::span<const float> s09 = state.scores09->row(static_cast<std::size_t>(i));
        std::span<const float> s10 = state.scores10->row(static_cast<std::size_t>(i));
        double* t09 = totals.first.data();
        double* t10 = totals.second.data();
        for (std::size_t k = 0; k < B * F; ++k) {
            t09[k] += s09[k];
            t10[k] += s10[k];
        }
        state.scores09->release(static_cast<std::size_t>(i));
        state.scores10->release(static_cast<std::size_t>(i));
    }
    return totals;
}

}  // namespace varnel
