// The gain pass of the leak: for a task's few stretches of kAnchorEvery
// frames of a stem channel and one band, the band of the stem minus the band
// of its tap scaled by their local least-squares gain, added to the
// channel's leak row.
//
// Data flow: the rows stage leaves a band's two unscaled inverse transforms
// (stem a, tap b) laid out as its BandShape says. A stretch with its window
// around it is first gathered, scaled by 1 / nfft and with the frames past
// either end mirrored, into scratch in time order. band_gain_leak() then
// runs the window's running sums block by block (restarted at the stretch's
// start; two stretches' sums side by side) and writes row[i] = row[i] + a[i]
// - gain[i] * b[i] for the stretch.
//
// Threads: add() may run on several threads at once for different tasks of
// a row, or for different rows; the tasks of one row take the bands
// strictly in order (the caller's part), which makes every value the same
// for any number of threads.
//
// Failures: the constructor throws bad_alloc when its scratch cannot be had;
// add() throws nothing (it waits for scratch that another task holds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/workspace_pools.h"
#include "report/leak_plan.h"

namespace varnel {

class GainPass {
public:
    // Frames n, transforms of length nfft, the gain window of `window`
    // frames; `stretch_values` frames of a stretch with its window
    // (LeakSizes::gain_values); `scratches` tasks gathering at once.
    GainPass(int64_t n, int64_t nfft, int64_t window, std::size_t stretch_values, std::size_t scratches);

    // A task takes this many consecutive stretches, kSideBySide at a time:
    // their running sums are chains of additions that the processor
    // overlaps, each pair gathered into scratch of its own.
    static constexpr std::size_t kStretchesPerTask = 4;
    static constexpr std::size_t kSideBySide = 2;

    // Tasks of up to kStretchesPerTask stretches of kAnchorEvery frames that
    // cover the n frames.
    std::size_t tasks() const { return (stretches_ + kStretchesPerTask - 1) / kStretchesPerTask; }

    // Adds the stretches of task `task` of a band's leak to `row` (n values);
    // for the first band (`first_band`) the leak replaces what the row held.
    // `values` holds the band's unscaled inverse transforms of the stem
    // channel (a) and of its tap (b), laid out as `shape` says.
    void add(const BandShape& shape, const double* values, bool first_band, std::size_t task, double* row);

private:
    int64_t n_;
    int64_t window_;
    double scale_;  // of the inverse transforms: 1 / nfft
    std::size_t stretch_values_;
    std::size_t stretches_;
    BufferPool<double> scratch_;  // a stretch's frames of a and of b
};

}  // namespace varnel
