// The contamination report: for every stem, how much of it its own tap does
// not explain (its leak), which other tap the leak's loudness follows most
// closely, and a warning when the leak is loud enough to be heard.
#pragma once

#include <cstdint>
#include <memory>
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

// Worker threads the report uses: the logical CPUs, at most 16. Its memory
// is sized separately (see report_memory_allowance).
int report_worker_count(int64_t nfft);

// Bytes the report may hold now: what the resource budget's estimate of the
// render leaves of the memory the process holds (at least every tap, every
// rendered stem and, unless `mix_held` is false, the mix, `frames` long).
int64_t report_memory_allowance(int64_t stems, int64_t channels, int64_t frames, int64_t sr, bool mix_held = true);

// The least memory the report needs, whatever its allowance.
int64_t report_minimum_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                              int64_t nfft);

// The most memory the report takes, however large its allowance.
int64_t report_most_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                           int64_t nfft);

// The leak of one stem (C x n): the stem minus, in every band of `M`, its own
// tap's band scaled by the local least-squares gain over the 50 ms window.
// `workers` as for report().
Matrix<double> contamination_leak(MatrixView<const double> stem, MatrixView<const double> tap, int64_t sr,
                                  const StreamedBandMasks& M, int64_t nfft, int workers = 0);

// One report line: name, level of the leak relative to the stem, the
// resembling tap with its coefficient, and the warning mark above -20 dB.
std::string report_line(const std::string& name, double relative, const std::optional<std::string>& resembling,
                        double best);

// The report for the rendered stems `est` against their taps, with the band
// masks `M` built for `nfft` (> n) and the stems' sample rate `sr`, worked out
// in the background from construction on; print() waits for it and prints
// it. `workers` 0 picks report_worker_count(nfft), 1 works everything out
// inside print() on the calling thread; the printed values do not depend on
// it. `memory` bounds the report's own arrays in bytes (-1:
// report_memory_allowance); below report_minimum_memory it uses that much.
// Throws ValueError when the inputs do not fit together. Destroying it
// before print() stops the work; the inputs must outlive it.
class ContaminationReport {
public:
    ContaminationReport(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names, int64_t sr,
                        const StreamedBandMasks& M, int64_t nfft, int64_t n, int workers = 0, int64_t memory = -1);
    ~ContaminationReport();
    ContaminationReport(const ContaminationReport&) = delete;
    ContaminationReport& operator=(const ContaminationReport&) = delete;

    // Waits for the work (rethrowing its failure) and prints the report.
    void print();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Prints the report at once: ContaminationReport(...).print().
void report(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names, int64_t sr,
            const StreamedBandMasks& M, int64_t nfft, int64_t n, int workers = 0);

}  // namespace varnel
