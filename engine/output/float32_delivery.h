// Conversion of the rendered 64-bit stems to the 32-bit samples of the stem
// files, keeping their sum on the mix to within rounding.
#pragma once

#include <string>
#include <vector>

#include "core/audio.h"

namespace varnel {

using Float32StemMap = OrderedMap<Matrix<float>>;

// Rounds every stem to 32-bit float. When the largest error that leaves in
// the sum against `mix` is not below 10^(null_threshold / 20), each sample's
// whole error is added to the stem loudest there (the first of equal ones)
// and that sample is rounded again. Throws FloatingPointError "coordinated
// FLOAT32 delivery exceeded its rounding-only bound" when a correction moves
// a sample by more than 2^-20 * max(mix peak, 1). Every `est` entry must be
// shaped like `mix` (ValueError otherwise).
Float32StemMap _coordinated_float32_delivery(const StemMap& est, const std::vector<std::string>& names,
                                             MatrixView<const double> mix, double null_threshold);

}  // namespace varnel
