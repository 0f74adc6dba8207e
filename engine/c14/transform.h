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

}  // namespace varnel
