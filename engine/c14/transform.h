// The allocation transform pair: a one-sided STFT (periodic Hann 2048, hop 256)
// and its weighted overlap-add inverse. A spectrum is a bins x frames matrix
// (1025 rows, one column per transform frame).
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "c14/constants.h"
#include "core/matrix.h"
#include "platform/thread_pool.h"

namespace varnel {

Matrix<std::complex<double>> _c14_transform(std::span<const double> audio, int64_t sr, int workers = 1);
Matrix<std::complex<float>> _c14_transform(std::span<const float> audio, int64_t sr, int workers = 1);

// Returns min(frames, 256 * (F - 1)) samples as 64-bit floats.
std::vector<double> _c14_inverse(MatrixView<const std::complex<double>> spectrum, int64_t frames, int64_t sr,
                                 int workers = 1);
std::vector<double> _c14_inverse(MatrixView<const std::complex<float>> spectrum, int64_t frames, int64_t sr,
                                 int workers = 1);

// The same pair writing into a caller's arrays, so hot paths can reuse memory.
// `out` of the forward forms is 1025 x c14_frame_count(audio.size()); the
// single-precision target of a 64-bit input receives the double-precision
// spectrum rounded to single precision value by value. With a `pool`, the
// extra threads of `workers` are tasks on that pool (the calling thread runs
// one share itself), else threads of the call's own.
void _c14_transform(std::span<const double> audio, MatrixView<std::complex<double>> out, int workers = 1,
                    ThreadPool* pool = nullptr);
void _c14_transform(std::span<const double> audio, MatrixView<std::complex<float>> out, int workers = 1,
                    ThreadPool* pool = nullptr);
void _c14_transform(std::span<const float> audio, MatrixView<std::complex<float>> out, int workers = 1,
                    ThreadPool* pool = nullptr);

// Writes the first min(out.size(), 256 * (F - 1)) samples into `out` and returns that count.
int64_t _c14_inverse(MatrixView<const std::complex<double>> spectrum, std::span<double> out, int workers = 1,
                     ThreadPool* pool = nullptr);
int64_t _c14_inverse(MatrixView<const std::complex<float>> spectrum, std::span<double> out, int workers = 1,
                     ThreadPool* pool = nullptr);
// The inverse of weights x spectrum, each cell's product formed in double
// precision (the spectrum widened), without building the product array.
// `weights` has the spectrum's shape.
int64_t _c14_inverse(MatrixView<const double> weights, MatrixView<const std::complex<float>> spectrum,
                     std::span<double> out, int workers = 1, ThreadPool* pool = nullptr);

// Frames are transformed and inverted in blocks of at most this many.
inline constexpr int64_t C14_BLOCK_FRAMES = 32;
// Element stride between the frames of a block (bin k of frame j at
// block[j * C14_BLOCK_STRIDE + k]); it keeps every frame aligned for the FFT.
inline constexpr int64_t C14_BLOCK_STRIDE = C14_BINS + 1;

// Frames first .. first + count - 1 (count <= C14_BLOCK_FRAMES) of the
// double-precision transform of `audio` (32-bit samples are widened), the
// values _c14_transform gives them: bin k of frame first + j into
// block[j * C14_BLOCK_STRIDE + k]. `block` must come from fft::allocate.
void _c14_transform_block(std::span<const float> audio, int64_t first, int64_t count, std::complex<double>* block);
void _c14_transform_block(std::span<const double> audio, int64_t first, int64_t count, std::complex<double>* block);

// A double-precision spectrum that the inverse reads a block of frames at a
// time, computed on the fly instead of stored.
class C14SpectrumSource {
public:
    virtual ~C14SpectrumSource() = default;
    // Writes bins 0 .. 1024 of frames first .. first + count - 1, frame-major
    // as above. `spare` is scratch of a block's size owned by the calling
    // thread. Called from several threads at once, for different frames.
    virtual void fill(int64_t first, int64_t count, std::complex<double>* block, std::complex<double>* spare) const = 0;
    // Hint: bins k0 .. k1 - 1 of frames first .. first + count - 1 are filled next.
    virtual void prefetch(int64_t k0, int64_t k1, int64_t first, int64_t count) const {}
};

// The inverse of a spectrum of `frames` transform frames read from `source`.
int64_t _c14_inverse(const C14SpectrumSource& source, int64_t frames, std::span<double> out, int workers = 1,
                     ThreadPool* pool = nullptr);

}  // namespace varnel
