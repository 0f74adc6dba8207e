// The two stages that place the residual in the stems' signals: the first
// allocation (each stem's share of the residual spectrum by its lagged and by
// its persistent scores, the two endpoint rows) and the final render (each
// stem's persistent endpoint moved toward its lagged one by the tail mask).
//
// Neither stage stores a weighted spectrum: the inverse transform reads each
// block of frames from a source that forms the weighted cells on the fly, in
// the same arithmetic as a stored product would have.

#include <algorithm>
#include <complex>
#include <span>
#include <vector>

#include "c14/kernel.h"
#include "c14/transform.h"
#include "render/cell_math.h"
#include "render/state.h"

namespace varnel {

namespace {

constexpr int64_t kStride = C14_BLOCK_STRIDE;
// Rows ahead of the one being filled whose frames a fill fetches.
constexpr std::size_t kAheadRows = 8;

// Cells whose score total is at most this share evenly among the stems.
constexpr double kActiveTotal = 1e-25;

// re + i im = share x r, share = s / t where t > kActiveTotal, else `even`;
// `r` holds (real, imaginary) pairs of single precision.
VARNEL_KERNEL void share_row(const float* __restrict s, const double* __restrict t, const float* __restrict r,
                             int64_t count, double even, double* __restrict re, double* __restrict im) {
    for (int64_t j = 0; j < count; ++j) {
        const double share = t[j] > kActiveTotal ? static_cast<double>(s[j]) / t[j] : even;
        re[j] = share * static_cast<double>(r[2 * j]);
        im[j] = share * static_cast<double>(r[2 * j + 1]);
    }
}

// share x residual spectrum, where share is the stem's score over the total
// of all stems (1 / stems where that total is not above kActiveTotal); the
// product is formed in double precision, the spectrum widened.
class ShareSource : public C14SpectrumSource {
public:
    ShareSource(MatrixView<const float> score, const Matrix<double>& total, const Matrix<std::complex<float>>& spectrum,
                int64_t stems)
        : score_(score), total_(total.view()), spectrum_(spectrum.view()), even_(1.0 / static_cast<double>(stems)) {}

    void fill(int64_t first, int64_t count, std::complex<double>* block, std::complex<double>*) const override {
        const auto f = static_cast<std::size_t>(first);
        double re[C14_BLOCK_FRAMES], im[C14_BLOCK_FRAMES];
        for (std::size_t k = 0; k < score_.rows; ++k) {
            // The rows lie a row of frames apart, too far for the hardware
            // prefetchers: fetch the frames of a row a few bins ahead.
            if (k + kAheadRows < score_.rows) {
                prefetch_run(score_.row(k + kAheadRows).data() + f, count);
                prefetch_run(total_.row(k + kAheadRows).data() + f, count);
                prefetch_run(spectrum_.row(k + kAheadRows).data() + f, count);
            }
            const auto* r = reinterpret_cast<const float*>(spectrum_.row(k).data() + f);
            share_row(score_.row(k).data() + f, total_.row(k).data() + f, r, count, even_, re, im);
            std::complex<double>* dst = block + k;
            for (int64_t j = 0; j < count; ++j) dst[j * kStride] = {re[j], im[j]};
        }
    }

private:
    MatrixView<const float> score_;
    MatrixView<const double> total_;
    MatrixView<const std::complex<float>> spectrum_;
    double even_;
};

// tail_mask x (X09 - X10), with X09 and X10 the double-precision spectra of a
// stem's two endpoint rows, transformed block by block as they are read.
class BlendSource : public C14SpectrumSource {
public:
    BlendSource(std::span<const float> lagged, std::span<const float> persistent, const Matrix<double>& mask)
        : lagged_(lagged), persistent_(persistent), mask_(mask.view()) {}

    void fill(int64_t first, int64_t count, std::complex<double>* block, std::complex<double>* spare) const override {
        _c14_transform_block(lagged_, first, count, block);
        _c14_transform_block(persistent_, first, count, spare);
        const auto f = static_cast<std::size_t>(first);
        for (std::size_t k = 0; k < mask_.rows; ++k) {
            const double* w = mask_.row(k).data() + f;
            std::complex<double>* x9 = block + k;
            const std::complex<double>* x10 = spare + k;
            for (int64_t j = 0; j < count; ++j) {
                const std::complex<double> a = x9[j * kStride];
                const std::complex<double> b = x10[j * kStride];
                x9[j * kStride] = {w[j] * (a.real() - b.real()), w[j] * (a.imag() - b.imag())};
            }
        }
    }

    void prefetch(int64_t k0, int64_t k1, int64_t first, int64_t count) const override {
        for (auto k = static_cast<std::size_t>(k0); k < static_cast<std::size_t>(k1); ++k)
            prefetch_run(mask_.row(k).data() + first, count);
    }

private:
    std::span<const float> lagged_, persistent_;
    MatrixView<const double> mask_;
};

// One stem's endpoint row: model plus its share of the residual by `scores`,
// summed in 64-bit and rounded once to 32-bit; written to `endpoint` and
// returned.
StemRow write_endpoint(C14RenderState& state, std::size_t stem, const ScratchArray& scores,
                       const Matrix<double>& total, ScratchArray& endpoint, std::span<double> part,
                       int fft_workers) {
    {
        const StemRow score = read_stem_row(state, scores, stem);
        const ShareSource source(score->view(), total, state.residual_spectrum, state.count);
        _c14_inverse(source, state.frames, part, fft_workers, state.row_pool);
    }
    std::span<const double> m = state.source_models[stem];
    StemRow row = stem_row_buffer(state, endpoint);
    float* out = row->data();
    for (std::size_t j = 0; j < part.size(); ++j) out[j] = static_cast<float>(m[j] + part[j]);
    endpoint.write_row(stem, out);
    return row;
}

}  // namespace

Matrix<double> run_first_allocation(C14RenderState& state, const Matrix<double>& total09,
                                    const Matrix<double>& total10, RenderProgress& progress) {
    const auto n = static_cast<std::size_t>(state.samples);
    Matrix<double> carried_row = state.workspace->take<double>(1, n);
    double* carried = carried_row.data();
    std::fill(carried, carried + n, 0.0);
    for_each_stem(
        state,
        [&](std::size_t i, int fft_workers) {
            auto part = state.workspace->lease<double>(1, n);
            write_endpoint(state, i, *state.scores09, total09, *state.output09, part->row(0), fft_workers);
            return write_endpoint(state, i, *state.scores10, total10, *state.output10, part->row(0), fft_workers);
        },
        [&](std::size_t i, const StemRow& persistent) {
            // `carried` gathers the persistent parts as placed, in stem order.
            std::span<const double> m = state.source_models[i];
            const float* out = persistent->data();
            for (std::size_t j = 0; j < n; ++j) carried[j] += static_cast<double>(out[j]) - m[j];
            progress.unit();
        });
    state.output09->flush();
    state.output10->flush();
    return carried_row;
}

Matrix<double> run_final_render(C14RenderState& state, const Matrix<double>& tail_mask, int64_t start, int64_t stop,
                                RenderProgress& progress) {
    const auto n = static_cast<std::size_t>(state.samples);
    Matrix<double> rendered =
        state.workspace->take<double>(static_cast<std::size_t>(state.count), static_cast<std::size_t>(stop - start));
    for_each_stem(
        state,
        [&](std::size_t i, int fft_workers) {
            const StemRow lagged_row = read_stem_row(state, *state.output09, i);
            const StemRow persistent_row = read_stem_row(state, *state.output10, i);
            std::span<const float> lagged = lagged_row->row(0);
            std::span<const float> persistent = persistent_row->row(0);
            auto correction = state.workspace->lease<double>(1, n);
            _c14_inverse(BlendSource(lagged, persistent, tail_mask), state.frames, correction->row(0), fft_workers,
                         state.row_pool);
            const double* c = correction->data();
            double* out = rendered.row(i).data();
            for (int64_t j = start; j < stop; ++j) out[j - start] = static_cast<double>(persistent[j]) + c[j];
            // Nothing reads the endpoint rows again.
            state.output09->discard_row(i);
            state.output10->discard_row(i);
        },
        [&](std::size_t) { progress.unit(); });
    return rendered;
}

}  // namespace varnel
