// The leak engine: works out the leak of every stem, the stem minus, in
// every band, its tap's band scaled by their local least-squares gain.
//
// Data flow, per band of a stem channel (a "job"), in three stages that
// overlap from band to band (band g is packed while g - 1 is transformed
// and g - 2 is added to its leak row):
//   pack   the stem channel's and the tap's spectra (SpectrumPair, made once
//          per job, ahead of time when memory allows) times the band's mask
//          over its support, into the band's slot;
//   rows   the rows of both inverse transforms of the packed band
//          (BandInverse), into the slot;
//   gains  the band's leak added to the leak row a few stretches at a time
//          (GainPass tasks); a task's stretches take the bands strictly in
//          band order.
// A job's leak row belongs to a leak set: all of a stem's channels
// (together) or one channel. Once a set's last band is in, `finished` is
// handed the set. Each stage is split into tasks that write disjoint memory,
// so the values are the same for any number of workers. How many slots,
// spectrum pairs and leak sets there are is the memory plan's
// (report/leak_plan.h).
//
// Threads: run() is called by one thread (the one driving the work), once.
// side() is called by that thread before run(), or from `finished`: run()
// waits for side work once every `finished` has returned, so it would miss
// work started later from another thread, and after a failure it waits for
// side work holding the lock that side() takes, so side work must not call
// side(). stop() may be called from any thread at any time, also while run()
// runs. Destroy the engine only once run() has returned and no thread calls
// it any more.
//
// Failures: the constructor throws bad_alloc when its memory cannot be had.
// A task that fails keeps its exception until the driving thread waits for
// it (a failing gains task first stops the work, so that no task waits for
// its turn). run() then marks the work failed, so that queued tasks do
// nothing and waiting ones are let go, waits for every task it started (side
// work too; their other failures are dropped), and rethrows the first
// failure it met: a task's exception, or CancelledError once it saw the work
// stopped. Without a pool a task runs at once and its exception comes out of
// the call that started it (run(), or side() before run()). Stopped late
// (its last band under way), run() may instead return, with the leaks not yet
// finished never handed to `finished`. The pool's threads are not the
// engine's: they carry on with other work.
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/matrix.h"
#include "platform/thread_pool.h"
#include "platform/workspace_pools.h"
#include "report/band_fft.h"
#include "report/band_gain.h"
#include "report/band_masks.h"
#include "report/leak_plan.h"

namespace varnel {

// The index arithmetic of the pipeline. Bands are numbered over the jobs in
// order, g = job * bands + k; a job is a stem channel, job = stem * channels
// + channel; a group is what one leak set holds: a stem's channels
// (together) or one stem channel.
struct BandIndex {
    std::size_t bands = 0;
    std::size_t channels = 0;
    bool together = false;

    std::size_t job(std::size_t g) const { return g / bands; }
    std::size_t band(std::size_t g) const { return g % bands; }
    bool ends_job(std::size_t g) const { return band(g) == bands - 1; }
    std::size_t stem(std::size_t job) const { return job / channels; }
    std::size_t channel(std::size_t job) const { return job % channels; }

    std::size_t jobs_per_group() const { return together ? channels : 1; }
    std::size_t group(std::size_t job) const { return together ? job / channels : job; }
    // A job's row within its group's leak set.
    std::size_t row_in_group(std::size_t job) const { return together ? channel(job) : 0; }
    // The job's last band completes its group.
    bool ends_group(std::size_t job) const { return !together || channel(job) == channels - 1; }
    std::size_t last_band(std::size_t group) const { return (group + 1) * jobs_per_group() * bands - 1; }
    // What `finished` is told of a group: its stem, and its channel (0 together).
    std::size_t group_stem(std::size_t group) const { return together ? group : group / channels; }
    std::size_t group_channel(std::size_t group) const { return together ? 0 : group % channels; }
};

class LeakEngine {
public:
    struct Input {
        MatrixView<const double> stem, tap;
    };
    // Stem s's leak is complete: all its channels (together) or channel c (one row).
    using Finished = std::function<void(std::size_t s, std::size_t c, MatrixView<const double> leak)>;

    // The work's tasks run on `pool` (at once on the calling thread without
    // one); the masks and the pool must outlive the engine.
    LeakEngine(const LeakSetup& setup, ThreadPool* pool);
    ~LeakEngine();
    LeakEngine(const LeakEngine&) = delete;
    LeakEngine& operator=(const LeakEngine&) = delete;

    // Computes the leak of every input in order. `finished` runs on a worker
    // (or at once) for each stem (together) or stem channel (one row); the
    // leak's memory is reused once it returns. Work started by `finished`
    // through `side` is waited for before run() returns.
    void run(const std::vector<Input>& inputs, const Finished& finished);

    // Starts extra work (for a finished leak) that run() waits for.
    void side(std::function<void()> fn);

    // Stops early: queued work does nothing, waiting work is let go.
    void stop();

private:
    using cd = std::complex<double>;

    // A task on the pool, or none when its work was done on the spot.
    struct TaskHandle {
        Task<void> task;
        void get() {
            if (task.valid()) task.get();
        }
        void wait() const {
            if (task.valid()) task.wait();
        }
    };

    // A band in flight: its packed spectra (x, y), the rows of its inverse
    // transforms (laid out as its BandShape says) and the tasks of each
    // stage.
    struct Slot {
        fft::Buffer<cd> x, y;
        fft::Buffer<double> frames;
        int64_t g = -1;  // global band index held, -1 when free
        bool rows_started = false, gains_started = false;
        std::vector<TaskHandle> pack, rows, gains;
        void wait_all();
    };
    struct Spectra {
        std::unique_ptr<SpectrumPair> pair;  // the stem channel's and its tap's
        int64_t job = -1;
        TaskHandle fe;
    };
    struct LeakSet {
        // Rows of n values, first written by the first band.
        fft::Buffer<double> rows;
        std::size_t count = 0;
        int64_t group = -1;
        TaskHandle finish;
        MatrixView<const double> view(std::size_t n) const { return {rows.get(), count, n, n}; }
    };

    // Runs `fn` as a task on the pool (at once without one). The task first
    // waits, when `turn` is given, until `turn` reaches `band`; it does
    // nothing if the work has failed by then. This is where every task sees
    // a cancellation.
    TaskHandle launch(std::function<void()> fn, std::atomic<int64_t>* turn = nullptr, int64_t band = 0);

    std::size_t bands() const { return index_.bands; }
    std::size_t jobs() const { return inputs_->size() * index_.channels; }
    LeakSet& leak_set(std::size_t group) { return leaks_[group % leaks_.size()]; }
    Spectra& spectra(std::size_t job) { return spectra_[job % spectra_.size()]; }
    double* leak_row(std::size_t job);
    std::atomic<int64_t>* applied(std::size_t job) { return applied_[job % applied_.size()].get(); }
    Slot& slot_of(std::size_t g) { return slots_[g % slots_.size()]; }
    bool holds(std::size_t g) { return slot_of(g).g == static_cast<int64_t>(g); }

    void silent_leaks();
    void release_all();
    void abandon();
    void wait_side();
    void pipeline();
    void ensure_spectra(std::size_t job);
    void start_job(std::size_t g);
    void claim_leak_set(std::size_t group);
    void retire(std::size_t g);
    void finish_group(std::size_t group);
    Slot* begin_stage(std::size_t g, bool Slot::*started, std::vector<TaskHandle> Slot::*before);
    void stage_pack(std::size_t g);
    void stage_rows(std::size_t g);
    void stage_gains(std::size_t g);
    void pack_bins(Slot& slot, const Spectra& sp, const BandShape& shape, std::size_t k, std::size_t first,
                   std::size_t last) const;
    void transform_rows(Slot& slot, const BandShape& shape, std::size_t r0, std::size_t r1);

    static constexpr int64_t kReleased = INT64_MAX;

    const StreamedBandMasks& M_;
    int64_t n_;
    BandIndex index_;
    BandInverse inverse_;
    LeakSizes sizes_;
    LeakPlan plan_;
    ThreadPool* pool_;
    GainPass gain_;
    std::vector<Slot> slots_;
    std::vector<Spectra> spectra_;
    std::vector<LeakSet> leaks_;
    std::unique_ptr<BufferPool<cd>> row_scratch_;  // one workspace per row task at a time
    // Per job in flight, per gain task: the bands added to its leak row so far
    // (its turn counter). release_all() may run on another thread while the
    // driving thread makes or resets them: both hold counters_m_, and no
    // reset follows a release.
    std::mutex counters_m_;
    std::vector<std::unique_ptr<std::atomic<int64_t>[]>> applied_;
    const std::vector<Input>* inputs_ = nullptr;
    const Finished* finished_ = nullptr;
    std::atomic<bool> failed_{false};
    std::mutex side_m_;
    std::vector<TaskHandle> side_;
};

}  // namespace varnel
