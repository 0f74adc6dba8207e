// The contamination report: for every stem, how much of it its own tap does
// not explain (its leak), which other tap the leak's loudness follows most
// closely, and a warning when the leak is loud enough to be heard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio.h"
#include "output/band_masks.h"

namespace varnel {

// Moving-average lengths for a sample rate: 50 ms for the band gain, 20 ms for
// the envelopes; truncated, made odd, at least 3.
int64_t report_window(int64_t sr);
int64_t envelope_window(int64_t sr);

// Centred moving average of odd `length` over x, the signal mirrored about its
// ends including the edge sample (periodically for windows longer than x).
// `out` must hold x.size() values.
void mirrored_moving_average(std::span<const double> x, int64_t length, std::span<double> out);

// Pearson correlation coefficient limited to -1 .. 1; no value when either
// sequence is constant (or empty), or the coefficient is not finite.
std::optional<double> pearson(std::span<const double> x, std::span<const double> y);

// Worker threads the report uses for a transform length: bounded by the
// logical CPUs and by an eighth of installed memory for the band buffers.
int report_worker_count(int64_t nfft);

// The leak of one stem (C x n): the stem minus, in every band of `M`, its own
// tap's band scaled by the local least-squares gain over the 50 ms window.
// `workers` as for report().
Matrix<double> contamination_leak(MatrixView<const double> stem, MatrixView<const double> tap, int64_t sr,
                                  const StreamedBandMasks& M, int64_t nfft, int workers = 0);

// One report line: name, level of the leak relative to the stem, the
// resembling tap with its coefficient, and the warning mark above -20 dB.
std::string report_line(const std::string& name, double relative, const std::optional<std::string>& resembling,
                        double best);

// Prints the report for the rendered stems `est` against their taps, with the
// band masks `M` built for `nfft` (> n) and the stems' sample rate `sr`.
// `workers` 0 picks report_worker_count(nfft); the printed values do not
// depend on it. Throws ValueError when the inputs do not fit together.
void report(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names, int64_t sr,
            const StreamedBandMasks& M, int64_t nfft, int64_t n, int workers = 0);

}  // namespace varnel
