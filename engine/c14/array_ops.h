// Array operations of the candidate-14 allocation.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/matrix.h"
#include "platform/thread_pool.h"

namespace varnel {

// Element-wise smoothstep; 32-bit input stays 32-bit.
double _c14_smoothstep(double value, double edge0, double edge1);
Matrix<float> _c14_smoothstep(MatrixView<const float> value, double edge0, double edge1);
Matrix<double> _c14_smoothstep(MatrixView<const double> value, double edge0, double edge1);
std::vector<double> _c14_smoothstep(std::span<const double> value, double edge0, double edge1);
std::vector<float> _c14_smoothstep(std::span<const float> value, double edge0, double edge1);

// Row bounds of `bands` bands over `rows` rows: floor(k * (rows / bands)) for
// k < bands, then rows.
std::vector<std::size_t> _c14_band_bounds(std::size_t rows, std::size_t bands);

// Centred moving average of `size` frames along each row, edges repeating the
// end value. With a pool and workers > 1 the rows are split into
// min(rows, workers) bands filtered as tasks on that pool. Raises ValueError
// for a size below 1.
Matrix<float> _c14_uniform_filter1d(MatrixView<const float> source, int64_t size, ThreadPool* pool = nullptr,
                                    int workers = 1);
Matrix<double> _c14_uniform_filter1d(MatrixView<const double> source, int64_t size, ThreadPool* pool = nullptr,
                                     int workers = 1);

// Element t: mean of envelope[max(0, t - frames) .. t - 1]; element 0 is 0.0.
std::vector<double> _c14_previous_mean(std::span<const double> envelope, int64_t frames);

// (history, transient history) over C14_HISTORY_LAGS. Raises ValueError when
// onset does not hold one weight per frame.
std::pair<Matrix<double>, Matrix<double>> _c14_history(MatrixView<const double> current,
                                                       std::span<const double> onset, int64_t sr);

// score / denominator where active (nonzero), else 1 / stems. Raises ValueError
// for shapes that differ from denominator's, ZeroDivisionError for zero stems.
Matrix<double> _c14_normalized(MatrixView<const float> score, MatrixView<const double> denominator,
                               MatrixView<const uint8_t> active, int64_t stems);
Matrix<double> _c14_normalized(MatrixView<const double> score, MatrixView<const double> denominator,
                               MatrixView<const uint8_t> active, int64_t stems);

// Caller-buffer forms: the same values as the forms above, written into
// arrays that the caller owns and may reuse, so that hot paths allocate
// nothing per call. Every output must have the input's shape (ValueError
// otherwise); `out` of the smoothstep may be `value` itself.
void _c14_smoothstep(std::span<const double> value, double edge0, double edge1, std::span<double> out);
void _c14_uniform_filter1d(MatrixView<const float> source, int64_t size, MatrixView<float> result,
                           ThreadPool* pool = nullptr, int workers = 1);
void _c14_uniform_filter1d(MatrixView<const double> source, int64_t size, MatrixView<double> result,
                           ThreadPool* pool = nullptr, int workers = 1);
void _c14_history(MatrixView<const double> current, std::span<const double> onset, int64_t sr,
                  MatrixView<double> history, MatrixView<double> transient);
void _c14_normalized(MatrixView<const float> score, MatrixView<const double> denominator,
                     MatrixView<const uint8_t> active, int64_t stems, MatrixView<double> out);
void _c14_normalized(MatrixView<const double> score, MatrixView<const double> denominator,
                     MatrixView<const uint8_t> active, int64_t stems, MatrixView<double> out);

}  // namespace varnel
