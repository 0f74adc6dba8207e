// The allocation transform pair: a one-sided STFT (periodic Hann 2048, hop 256)
// and its weighted overlap-add inverse. A spectrum is a bins x frames matrix
// (1025 rows, one column per transform frame).
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/matrix.h"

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
// spectrum rounded to single precision value by value.
void _c14_transform(std::span<const double> audio, MatrixView<std::complex<double>> out, int workers = 1);
void _c14_transform(std::span<const double> audio, MatrixView<std::complex<float>> out, int workers = 1);
void _c14_transform(std::span<const float> audio, MatrixView<std::complex<float>> out, int workers = 1);

// Writes the first min(out.size(), 256 * (F - 1)) samples into `out` and returns that count.
int64_t _c14_inverse(MatrixView<const std::complex<double>> spectrum, std::span<double> out, int workers = 1);
int64_t _c14_inverse(MatrixView<const std::complex<float>> spectrum, std::span<double> out, int workers = 1);
// The inverse of weights x spectrum, each cell's product formed in double
// precision (the spectrum widened), without building the product array.
// `weights` has the spectrum's shape.
int64_t _c14_inverse(MatrixView<const double> weights, MatrixView<const std::complex<float>> spectrum,
                     std::span<double> out, int workers = 1);

}  // namespace varnel
