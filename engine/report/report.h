// The contamination report: for every stem, how much of it its own tap does
// not explain (its leak), which other tap the leak's loudness follows most
// closely, and a warning when the leak is loud enough to be heard.
//
// Two passes. The work: the leak engine (report/leak_engine.h) works out
// every stem's leak; as each leak is finished, its level relative to the
// stem is measured and, with several stems, its envelope is correlated with
// every other tap's (report/series_stats.h). The printing: one line per stem
// naming the most resembling tap, between a header and a footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio.h"
#include "report/band_masks.h"
#include "report/leak_plan.h"

namespace varnel {

// The columns the report's lines share with the delivery's stem lines: the
// stem's name padded to kLineNameWidth code points, each level in dB with
// one decimal padded to kLineLevelWidth.
inline constexpr std::size_t kLineNameWidth = 14;
inline constexpr std::size_t kLineLevelWidth = 6;

// The report for the rendered stems `est` against their taps, with the band
// masks `M` built for `nfft` (>= n) and the stems' sample rate `sr`, worked out
// in the background from construction on; print() waits for it and prints
// it. `workers` 0 picks report_worker_count(), 1 works everything out inside
// print() on the calling thread; more run the work on a pool of `workers`
// threads and one more that drives it. The printed values do not depend on
// it. `memory` bounds the report's own arrays in bytes (-1:
// report_memory_allowance); below report_minimum_memory it uses that much.
// Throws ValueError when the inputs do not fit together. Destroying it
// before print() stops the work; the inputs must outlive it.
//
// Threads: construct it, print() and destroy it on one thread, or never at
// the same time; the inputs must not change while it lives.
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
