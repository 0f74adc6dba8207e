// The pieces of the series statistics that only their tests call: the
// moving average over the mirrored signal that the envelopes are built like,
// and the correlation of two whole sequences.
//
// Failures: mirrored_moving_average() never throws; pearson() throws
// bad_alloc when the function objects of its pieces cannot be made, as
// series_stats() and correlate() do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "report/series_stats.h"

namespace varnel {

// Centred moving average of odd `length` over x, the signal mirrored about its
// ends including the edge sample (periodically for windows longer than x).
// `out` must hold x.size() values.
void mirrored_moving_average(std::span<const double> x, int64_t length, std::span<double> out);

// Pearson correlation coefficient as correlate() gives it, of two whole
// sequences (over the length of the shorter).
std::optional<double> pearson(std::span<const double> x, std::span<const double> y);

}  // namespace varnel
