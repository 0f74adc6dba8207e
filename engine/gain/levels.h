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

}  // namespace varnel
