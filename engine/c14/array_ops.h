// Array operations of the candidate-14 allocation.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "platform/thread_pool.h"

namespace varnel {

// Element-wise smoothstep; 32-bit input stays 32-bit.
double _c14_smoothstep(double value, double edge0, double edge1);
Matrix<float> _c14_smoothstep(MatrixView<const float> value, double edge0, double edge1);
Matrix<double> _c14_smoothstep(MatrixView<const double> value, double edge0, double edge1);
std::vector<double> _c14_smoothstep(std::span<const double> value, double edge0, double edge1);

// Centred moving average of `size` frames along each row, edges repeating the
// end value. With a pool and workers > 1 the rows are split into
// min(rows, workers) bands filtered as tasks on that pool.
Matrix<float> _c14_uniform_filter1d(MatrixView<const float> source, int64_t size, ThreadPool* pool = nullptr,
                                    int workers = 1);
Matrix<double> _c14_uniform_filter1d(MatrixView<const double> source, int64_t size, ThreadPool* pool = nullptr,
                                     int workers = 1);

// Element t: mean of envelope[max(0, t - frames) .. t - 1]; element 0 is 0.0.
std::vector<double> _c14_previous_mean(std::span<const double> envelope, int64_t frames);

// (history, transient history) over C14_HISTORY_LAGS.
std::pair<Matrix<double>, Matrix<double>> _c14_history(MatrixView<const double> current,
                                                       std::span<const double> onset, int64_t sr);

// score / denominator where active (nonzero), else 1 / stems.
Matrix<double> _c14_normalized(MatrixView<const float> score, MatrixView<const double> denominator,
                               MatrixView<const uint8_t> active, int64_t stems);
Matrix<double> _c14_normalized(MatrixView<const double> score, MatrixView<const double> denominator,
                               MatrixView<const uint8_t> active, int64_t stems);

}  // namespace varnel
