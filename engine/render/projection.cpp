// The projection stage: how much of the residual as actually placed each stem
// received under each candidate allocation, cell by cell.

#include <algorithm>
#include <complex>
#include <vector>

#include "c14/constants.h"
#include "c14/kernel.h"
#include "c14/resources.h"
#include "c14/transform.h"
#include "platform/fft.h"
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

constexpr int64_t kStride = C14_BLOCK_STRIDE;
// Bins of a block moved to frame rows at a time, so the cell loop runs along
// frames over contiguous values.
constexpr std::size_t kTileBins = 16;
// Rows ahead of the one being projected whose frames are fetched.
constexpr std::size_t kAheadRows = 8;

// Bins k0 .. k0 + rows - 1 of `count` frames of a frame-major block as rows of
// real and imaginary parts (bin k0 + r, frame j at [r * C14_BLOCK_FRAMES + j]);
// with `single`, each part rounded to single precision first, as a spectrum
// stored in single precision holds it.
void tile_rows(const std::complex<double>* block, std::size_t k0, std::size_t rows, int64_t count, bool single,
               double* re, double* im) {
    for (int64_t j = 0; j < count; ++j) {
        const std::complex<double>* src = block + j * kStride + k0;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t at = r * C14_BLOCK_FRAMES + static_cast<std::size_t>(j);
            re[at] = single ? static_cast<double>(static_cast<float>(src[r].real())) : src[r].real();
            im[at] = single ? static_cast<double>(static_cast<float>(src[r].imag())) : src[r].imag();
        }
    }
}

// out[j] = max(Re((E - M) x conj(C)) / max(power, 1e-30), 0.0) in double
// precision, rounded to 32-bit; std::max written out as it is defined. `c`
// holds (real, imaginary) pairs.
VARNEL_KERNEL void projection_row(const double* __restrict e_re, const double* __restrict e_im,
                                  const double* __restrict m_re, const double* __restrict m_im,
                                  const float* __restrict c, const double* __restrict power, int64_t count,
                                  float* __restrict out) {
    for (int64_t j = 0; j < count; ++j) {
        const double dr = e_re[j] - m_re[j];
        const double di = e_im[j] - m_im[j];
        const double cr = c[2 * j];
        const double ci = c[2 * j + 1];
        const double p = power[j];
        const double proj = (dr * cr + di * ci) / (p < 1e-30 ? 1e-30 : p);
        out[j] = static_cast<float>(proj < 0.0 ? 0.0 : proj);
    }
}

// The three spectra of one block of frames, and their tiles.
struct ProjectionBlocks {
    fft::Buffer<std::complex<double>> model = fft::allocate<std::complex<double>>(C14_BLOCK_FRAMES * kStride);
    fft::Buffer<std::complex<double>> lagged = fft::allocate<std::complex<double>>(C14_BLOCK_FRAMES * kStride);
    fft::Buffer<std::complex<double>> persistent = fft::allocate<std::complex<double>>(C14_BLOCK_FRAMES * kStride);
    std::vector<double> tiles = std::vector<double>(6 * kTileBins * C14_BLOCK_FRAMES);
    double* tile(int k) { return tiles.data() + k * kTileBins * C14_BLOCK_FRAMES; }
};

// A stem's endpoint rows, and where its two projections go.
struct StemProjection {
    std::span<const float> lagged, persistent;
    MatrixView<float> out09, out10;
};

// Frames f0 .. f1 - 1 of stem i's two projections, a block of frames at a
// time: the model's spectrum (rounded to single precision, as the stored
// spectrum would be) and the two endpoint spectra are transformed per block.
void project_frames(const C14RenderState& state, std::size_t i, const StemProjection& stem, int64_t f0, int64_t f1) {
    ProjectionBlocks w;
    const MatrixView<float>& out09 = stem.out09;
    const MatrixView<float>& out10 = stem.out10;
    for (int64_t fb = f0; fb < f1; fb += C14_BLOCK_FRAMES) {
        const int64_t count = std::min(C14_BLOCK_FRAMES, f1 - fb);
        _c14_transform_block(state.source_models[i], fb, count, w.model.get());
        _c14_transform_block(stem.lagged, fb, count, w.lagged.get());
        _c14_transform_block(stem.persistent, fb, count, w.persistent.get());
        const auto f = static_cast<std::size_t>(fb);
        for (std::size_t k0 = 0; k0 < out09.rows; k0 += kTileBins) {
            const std::size_t rows = std::min(kTileBins, out09.rows - k0);
            tile_rows(w.model.get(), k0, rows, count, true, w.tile(0), w.tile(1));
            tile_rows(w.lagged.get(), k0, rows, count, false, w.tile(2), w.tile(3));
            tile_rows(w.persistent.get(), k0, rows, count, false, w.tile(4), w.tile(5));
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t k = k0 + r;
                if (k + kAheadRows < out09.rows) {
                    prefetch_run(state.residual_spectrum.row(k + kAheadRows).data() + f, count);
                    prefetch_run(state.projection_power.row(k + kAheadRows).data() + f, count);
                }
                const std::size_t at = r * C14_BLOCK_FRAMES;
                const float* c = reinterpret_cast<const float*>(state.residual_spectrum.row(k).data() + f);
                const double* p = state.projection_power.row(k).data() + f;
                projection_row(w.tile(2) + at, w.tile(3) + at, w.tile(0) + at, w.tile(1) + at, c, p, count,
                               out09.row(k).data() + f);
                projection_row(w.tile(4) + at, w.tile(5) + at, w.tile(0) + at, w.tile(1) + at, c, p, count,
                               out10.row(k).data() + f);
            }
        }
    }
}

// One stem's projections, written to the scratch files; returns them, still in
// their buffers for the stage's sums.
ScoreRows project_rows(C14RenderState& state, int64_t index) {
    const auto i = static_cast<std::size_t>(index);
    // The frames split over the task's FFT threads: the task's own and the
    // rest on the row pool.
    const int64_t F = state.frames;
    const auto parts = static_cast<std::size_t>(
        std::max<int64_t>(1, std::min<int64_t>(state.projection_fft_workers, F / C14_BLOCK_FRAMES)));
    ScoreRows projected{stem_row_buffer(state, *state.scores09), stem_row_buffer(state, *state.scores10)};
    {
        const StemRow lagged = read_stem_row(state, *state.output09, i);
        const StemRow persistent = read_stem_row(state, *state.output10, i);
        // The parts write every cell of the two buffers.
        const StemProjection stem{lagged->row(0), persistent->row(0), projected.lagged->view(),
                                  projected.persistent->view()};
        run_parts(parts > 1 ? state.row_pool : nullptr, parts, [&](std::size_t k) {
            const auto q = static_cast<int64_t>(k);
            const auto all = static_cast<int64_t>(parts);
            project_frames(state, i, stem, F * q / all, F * (q + 1) / all);
        });
    }
    state.scores09->write_row(i, projected.lagged->data());
    state.scores10->write_row(i, projected.persistent->data());
    return projected;
}

}  // namespace

std::pair<Matrix<double>, Matrix<double>> run_projection_stage(C14RenderState& state,
                                                               std::span<const double> carried, int workers,
                                                               RenderProgress& progress) {
    const auto B = static_cast<std::size_t>(state.bins);
    const auto F = static_cast<std::size_t>(state.frames);
    const int64_t count = state.count;

    _c14_transform(carried, state.residual_spectrum.view(), workers, state.row_pool);
    state.projection_power = state.workspace->take<double>(B, F);
    for_bin_bands(state, [&](std::size_t b0, std::size_t b1) {
        const auto* c = state.residual_spectrum.data();
        double* p = state.projection_power.data();
        for (std::size_t k = b0 * F; k < b1 * F; ++k) p[k] = static_cast<double>(squared_magnitude(c[k]));
    });

    const int projection_workers = _c14_projection_worker_count(count, state.cells(), workers);
    state.projection_fft_workers = std::max(1, workers / projection_workers);
    state.transient_band = c14_transient_band(c14_bin_frequencies(state.sr));

    // Each stem's projections join the new sums in stem order; at most twice
    // the projection workers are ahead of them.
    ScoreSums totals(state);
    const auto project = [&](std::size_t i) { return project_rows(state, static_cast<int64_t>(i)); };
    const auto then = [&](std::size_t i, const ScoreRows& stem) {
        totals.add(stem, i);
        progress.unit();
    };
    const auto stems = static_cast<std::size_t>(count);
    const auto ahead = 2 * static_cast<std::size_t>(projection_workers);
    if (projection_workers == 1) {
        run_in_order(nullptr, stems, ahead, project, then);
    } else {
        ThreadPool pool(static_cast<std::size_t>(projection_workers), "varnel-c14-project");
        try {
            run_in_order(pool, stems, ahead, project, then);
        } catch (...) {
            // Queued projections never start; running ones finish first.
            pool.shutdown(true);
            throw;
        }
        pool.shutdown(true);
    }

    state.workspace->give(std::move(state.projection_power));  // read by the projections only
    state.scores09->flush();
    state.scores10->flush();
    return totals.take();
}

}  // namespace varnel
