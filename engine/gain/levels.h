// The level meter: peak and RMS of a whole array in dBFS.
#pragma once

#include <span>
#include <utility>

#include "core/matrix.h"

namespace varnel {

// (peak, rms) in dBFS over every element; -999.0 for a linear value of 0 or an
// empty array; NaN anywhere gives NaN for both. 32-bit input is measured in
// 32-bit arithmetic.
std::pair<double, double> levels(MatrixView<const double> x);
std::pair<double, double> levels(MatrixView<const float> x);
std::pair<double, double> levels(std::span<const double> x);

// The sum of the squares of x, formed as levels() forms it for one row.
double sum_of_squares(std::span<const double> x);

// The RMS level in dBFS of `count` values whose squares sum to `sum`: the
// RMS part of levels() for an array measured in parts (rows summed one by
// one and then added). -999.0 for a sum of 0 or no values; NaN for NaN.
double rms_level(double sum, std::size_t count);

}  // namespace varnel
