// The memory plan of the report's leak: how large each part of its working
// memory is, and how many of each part it keeps for the memory it may take.
//
// Data flow: a LeakSetup (the masks, the audio's shape, how leaks are kept)
// and the band inverse give LeakSizes, the shape of every band and the
// largest sizes any part must hold; part_bytes() turns those into the bytes
// of one of each part; plan_leak() takes parts one by one against the
// allowance, in a fixed order of priority. The leak engine allocates exactly
// what the plan says, and the delivery asks the same plan (least and most
// memory) when it decides when the report runs and with how much memory.
//
// Threads: plain values, and functions that may run on several threads at
// once. Not all of them are pure: report_leak_setup() (with `workers` 0),
// report_minimum_memory() and report_most_memory() read the CPU probe
// (report_worker_count()), and report_memory_allowance() reads the process's
// resident memory (probe_resident_memory()). The others depend on their
// arguments alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "report/band_fft.h"
#include "report/band_masks.h"

namespace varnel {

// What a leak is worked out for, and the room it has.
struct LeakSetup {
    const StreamedBandMasks* masks = nullptr;  // built for nfft
    int64_t sr = 0;
    int64_t nfft = 0;  // the transforms' length, at least n
    int64_t n = 0;     // frames of every stem and tap
    std::size_t channels = 0;
    // A stem's channels make one leak set (else each channel is its own).
    bool together = false;
    // A finished stem keeps its leak's envelope while it is correlated.
    bool envelopes = false;
    int workers = 1;
    int64_t memory = std::numeric_limits<int64_t>::max();  // bytes the parts may take
};

// The report's leak for `stems` stems: several stems keep a stem's channels
// together and their envelopes; `workers` as resolve_report_workers() takes it.
LeakSetup report_leak_setup(std::size_t stems, std::size_t channels, int64_t n, int64_t sr, const StreamedBandMasks& M,
                            int64_t nfft, int workers, int64_t memory);

// One band as the leak works it out: its support, and the R = nfft / S rows
// of its inverse transforms (S == 0: an empty band, nothing to transform).
// Row t1 holds the frames t1 + R * t2 in `columns` = ceil(n / R) columns,
// twiddled block by block (`grouped`: R a multiple of BandInverse::kGroup
// and S at most kMostGroupedSpan) or row by row. Grouped rows that are
// transformed out of place are written in blocks (`blocked`: BlockLayout,
// each block one run of memory); all other rows are kept as complex values
// (KeptRows, `stride` the pitch). Either way the gain pass gathers the
// frames of a stretch into time order.
struct BandShape {
    std::size_t lo = 0, hi = 0;
    std::size_t S = 0, R = 0;
    std::size_t columns = 0;
    std::size_t stride = 0;
    bool grouped = false;
    bool blocked = false;

    BlockLayout layout() const { return {R, columns}; }
    // Values (doubles) of the band's rows: a and b together.
    std::size_t values() const { return 2 * R * stride; }
};

// The sizes every part of the leak's working memory is made of.
struct LeakSizes {
    std::vector<BandShape> bands;
    std::size_t most_bins = 0;    // widest support
    std::size_t most_values = 0;  // most values of the rows of one band (BandShape::values)
    std::size_t scratch = 0;      // workspace of the row transforms of one task
    std::size_t gain_values = 0;  // frames of one stretch of the gain pass with its window around it

    LeakSizes(const LeakSetup& setup, const BandInverse& inverse);
};

// Bytes of one of each part.
struct PartBytes {
    int64_t slot;         // a band in flight: its packed spectra and its rows
    int64_t spectra;      // a (stem, tap) spectrum pair of one channel
    int64_t row_scratch;  // the workspace of one row task
    int64_t leak_set;     // one leak set (and its envelope)
    int64_t fixed;        // the gain pass's scratch and the envelopes' pieces, per worker

    // The least the leak can work in: the fixed parts and one of each other.
    int64_t one_of_each() const { return fixed + slot + spectra + row_scratch + leak_set; }
};

PartBytes part_bytes(const LeakSizes& z, const LeakSetup& setup);

// How many of each part the leak keeps, sized against a memory allowance.
struct LeakPlan {
    int workers = 1;
    int slots = 1;          // bands in flight
    int spectra = 1;        // (stem, tap) spectrum pairs of channels
    int row_scratches = 1;  // row transforms at once
    int leak_sets = 1;      // leaks being added up at once
    int64_t bytes = 0;      // memory of all these parts
};

// One of each part, then more while `memory` has room: threads busy first,
// then bands in flight, then the next stem and the next channel's spectra
// ahead of time.
LeakPlan plan_leak(const PartBytes& p, int workers, int64_t memory);

// Bytes the report may hold now: what the resource budget's estimate of the
// render (c14_memory_estimate) leaves of the memory the process holds (at
// least every tap, every rendered stem and, unless `mix_held` is false, the
// mix, `frames` long).
int64_t report_memory_allowance(int64_t stems, int64_t channels, int64_t frames, int64_t sr, bool mix_held = true);

// The least memory the report needs, whatever its allowance.
int64_t report_minimum_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                              int64_t nfft);

// The most memory the report takes, however large its allowance.
int64_t report_most_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                           int64_t nfft);

}  // namespace varnel
