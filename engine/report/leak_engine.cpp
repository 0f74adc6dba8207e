#include "report/leak_engine.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "report/leak_engine_internal.h"
#include "report/report_workers.h"
#include "report/series_stats.h"

namespace varnel {

namespace {

// Bins packed per task, and per mask worked out within it (on the stack).
constexpr std::size_t kPackPiece = 65536;
constexpr std::size_t kMaskPiece = 2048;
// Row tasks per worker, at most, for one band's inverse transforms.
constexpr std::size_t kRowTasksPerWorker = 2;
// Band counters are kept for the jobs of the bands the slots can hold, and
// for this many jobs more.
constexpr std::size_t kSpareJobCounters = 2;

}  // namespace

Matrix<double> contamination_leak(MatrixView<const double> stem, MatrixView<const double> tap, int64_t sr,
                                  const StreamedBandMasks& M, int64_t nfft, int workers) {
    const int64_t n = static_cast<int64_t>(stem.cols);
    if (tap.rows != stem.rows || tap.cols != stem.cols) throw ValueError("tap is not shaped like the stem");
    if (nfft < 1 || nfft < n) throw ValueError("transform length does not cover the stem");
    if (static_cast<int64_t>(M.frequencies().size()) != nfft / 2 + 1)
        throw ValueError("band masks were built for another transform length");
    Matrix<double> leak(stem.rows, stem.cols);
    const int count = resolve_report_workers(workers);
    std::unique_ptr<ThreadPool> pool;
    if (count > 1) pool = std::make_unique<ThreadPool>(static_cast<std::size_t>(count), kReportThreadPrefix);
    const LeakSetup setup{.masks = &M,
                          .sr = sr,
                          .nfft = nfft,
                          .n = n,
                          .channels = stem.rows,
                          .together = true,
                          .envelopes = false,
                          .workers = count};
    LeakEngine engine(setup, pool.get());
    const std::vector<LeakEngine::Input> inputs{{stem, tap}};
    engine.run(inputs, [&](std::size_t, std::size_t, MatrixView<const double> rows) {
        std::copy(rows.data, rows.data + rows.rows * rows.cols, leak.data());
    });
    return leak;
}

void LeakEngine::Slot::wait_all() {
    for (auto* list : {&pack, &rows, &gains})
        for (auto& j : *list) j.wait();
}

LeakEngine::LeakEngine(const LeakSetup& setup, ThreadPool* pool)
    : M_(*setup.masks),
      n_(setup.n),
      index_{setup.masks->size(), setup.channels, setup.together},
      inverse_(setup.nfft),
      sizes_(setup, inverse_),
      pool_(pool),
      gain_(setup.n, setup.nfft, report_window(setup.sr), sizes_.gain_values,
            static_cast<std::size_t>(std::max(1, setup.workers))) {
    const PartBytes parts = part_bytes(sizes_, setup);
    plan_ = plan_leak(parts, setup.workers, setup.memory);
    slots_.resize(static_cast<std::size_t>(plan_.slots));
    for (auto& slot : slots_) {
        slot.x = fft::allocate<cd>(sizes_.most_bins);
        slot.y = fft::allocate<cd>(sizes_.most_bins);
        slot.frames = fft::allocate<double>(sizes_.most_values);
    }
    spectra_.resize(static_cast<std::size_t>(plan_.spectra));
    for (auto& sp : spectra_) sp.pair = std::make_unique<SpectrumPair>(setup.nfft);
    leaks_.resize(static_cast<std::size_t>(plan_.leak_sets));
    for (auto& set : leaks_) {
        set.count = index_.jobs_per_group();
        set.rows = fft::allocate<double>(set.count * static_cast<std::size_t>(n_));
    }
    row_scratch_ = std::make_unique<BufferPool<cd>>(static_cast<std::size_t>(plan_.row_scratches), sizes_.scratch);
}

LeakEngine::~LeakEngine() { release_all(); }

void LeakEngine::run(const std::vector<Input>& inputs, const Finished& finished) {
    inputs_ = &inputs;
    finished_ = &finished;
    if (bands() == 0) {
        silent_leaks();
        return;
    }
    try {
        pipeline();
        for (auto& set : leaks_) set.finish.get();
        wait_side();
    } catch (...) {
        abandon();
        throw;
    }
}

void LeakEngine::side(std::function<void()> fn) {
    TaskHandle task = launch(std::move(fn));
    std::lock_guard lk(side_m_);
    side_.push_back(std::move(task));
}

void LeakEngine::stop() {
    failed_.store(true);
    release_all();
}

LeakEngine::TaskHandle LeakEngine::launch(std::function<void()> fn, std::atomic<int64_t>* turn, int64_t band) {
    auto task = [this, fn = std::move(fn), turn, band] {
        if (turn)
            for (int64_t seen = turn->load(std::memory_order_acquire); seen < band;
                 seen = turn->load(std::memory_order_acquire))
                turn->wait(seen, std::memory_order_acquire);
        if (failed_.load()) return;
        fn();
    };
    if (pool_) return TaskHandle{pool_->submit(std::move(task))};
    task();
    return TaskHandle{};
}

double* LeakEngine::leak_row(std::size_t job) {
    LeakSet& set = leak_set(index_.group(job));
    return set.rows.get() + index_.row_in_group(job) * static_cast<std::size_t>(n_);
}

// No band: every leak is silent.
void LeakEngine::silent_leaks() {
    for (std::size_t group = 0; group < jobs() / index_.jobs_per_group(); ++group) {
        LeakSet& set = leak_set(group);
        std::fill(set.rows.get(), set.rows.get() + set.count * static_cast<std::size_t>(n_), 0.0);
        (*finished_)(index_.group_stem(group), index_.group_channel(group), set.view(static_cast<std::size_t>(n_)));
    }
}

// Marks the work failed and lets every task that waits for its turn go.
void LeakEngine::release_all() {
    std::lock_guard lk(counters_m_);
    failed_.store(true);
    for (auto& list : applied_) {
        if (!list) continue;
        for (std::size_t q = 0; q < gain_.tasks(); ++q) {
            list[q].store(kReleased, std::memory_order_release);
            list[q].notify_all();
        }
    }
}

// After a failure: waits for every task, so that nothing a task uses goes
// away while it runs.
void LeakEngine::abandon() {
    release_all();
    for (auto& slot : slots_) slot.wait_all();
    for (auto& set : leaks_) set.finish.wait();
    for (auto& sp : spectra_) sp.fe.wait();
    std::lock_guard lk(side_m_);
    for (auto& task : side_) task.wait();
}

void LeakEngine::wait_side() {
    for (;;) {
        std::vector<TaskHandle> tasks;
        {
            std::lock_guard lk(side_m_);
            tasks.swap(side_);
        }
        if (tasks.empty()) return;
        for (auto& t : tasks) t.get();
    }
}

void LeakEngine::pipeline() {
    const std::size_t G = jobs() * bands();
    {
        std::lock_guard lk(counters_m_);
        applied_.resize(jobs() == 0 ? 0 : std::min(jobs(), slots_.size() + kSpareJobCounters));
        for (auto& list : applied_)
            list.reset(new std::atomic<int64_t>[std::max<std::size_t>(gain_.tasks(), 1)]());
    }
    for (std::size_t j = 0; j < std::min(jobs(), spectra_.size()); ++j) ensure_spectra(j);
    // Three stages in flight: band g is packed while g - 1 is transformed
    // and g - 2 is added to its leak row. The one place the driving thread
    // sees a cancellation.
    for (std::size_t g = 0; g < G; ++g) {
        if (failed_.load()) throw CancelledError();
        stage_pack(g);
        if (g >= 1) stage_rows(g - 1);
        if (g >= 2) stage_gains(g - 2);
    }
    for (std::size_t g = G > slots_.size() ? G - slots_.size() : 0; g < G; ++g) retire(g);
}

void LeakEngine::ensure_spectra(std::size_t job) {
    Spectra& sp = spectra(job);
    if (sp.job == static_cast<int64_t>(job)) return;
    sp.job = static_cast<int64_t>(job);
    const Input& in = (*inputs_)[index_.stem(job)];
    const std::size_t c = index_.channel(job);
    sp.fe = launch([&sp, x = in.stem.row(c), y = in.tap.row(c)] { sp.pair->compute(x, y); });
}

// A new job at its first band g: its spectra (free once the band before is
// packed), its leak set (free once its group is finished) and its counters.
void LeakEngine::start_job(std::size_t g) {
    const std::size_t job = index_.job(g);
    if (g >= 1) stage_rows(g - 1);
    ensure_spectra(job);
    spectra(job).fe.get();
    claim_leak_set(index_.group(job));
    std::lock_guard lk(counters_m_);
    if (failed_.load()) return;  // released: its tasks must not wait again
    std::atomic<int64_t>* counters = applied(job);
    for (std::size_t q = 0; q < gain_.tasks(); ++q) counters[q].store(0, std::memory_order_relaxed);
}

// Hands the leak set of `group` over to it once the group it held before is
// finished.
void LeakEngine::claim_leak_set(std::size_t group) {
    LeakSet& set = leak_set(group);
    if (set.group == static_cast<int64_t>(group)) return;
    if (set.group >= 0) {
        const std::size_t last = index_.last_band(static_cast<std::size_t>(set.group));
        for (std::size_t b = last + 1 > slots_.size() ? last + 1 - slots_.size() : 0; b <= last; ++b) retire(b);
    }
    set.finish.get();
    set.finish = TaskHandle{};
    set.group = static_cast<int64_t>(group);
}

// Frees the slot of band g once every stage of it is done, and finishes the
// leak when g was the last band of a group. Bands retire in order.
void LeakEngine::retire(std::size_t g) {
    if (!holds(g)) return;
    stage_rows(g);
    stage_gains(g);
    Slot& slot = slot_of(g);
    for (auto& j : slot.gains) j.get();
    slot.gains.clear();
    slot.g = -1;
    // The job's last band is in: every band of it is.
    const std::size_t job = index_.job(g);
    if (index_.ends_job(g) && index_.ends_group(job)) finish_group(index_.group(job));
}

void LeakEngine::finish_group(std::size_t group) {
    LeakSet& set = leak_set(group);
    const std::size_t s = index_.group_stem(group), c = index_.group_channel(group);
    set.finish = launch([this, &set, s, c] { (*finished_)(s, c, set.view(static_cast<std::size_t>(n_))); });
}

// The slot of band g if it holds g and the stage flagged by `started` has
// not begun (it begins now, once the tasks of the stage before are done).
LeakEngine::Slot* LeakEngine::begin_stage(std::size_t g, bool Slot::*started, std::vector<TaskHandle> Slot::*before) {
    if (!holds(g) || slot_of(g).*started) return nullptr;
    Slot& slot = slot_of(g);
    slot.*started = true;
    for (auto& j : slot.*before) j.get();
    (slot.*before).clear();
    return &slot;
}

void LeakEngine::stage_pack(std::size_t g) {
    const std::size_t job = index_.job(g), k = index_.band(g);
    if (g >= slots_.size()) retire(g - slots_.size());
    Slot& slot = slot_of(g);
    if (k == 0) start_job(g);
    slot.g = static_cast<int64_t>(g);
    slot.rows_started = false;
    slot.gains_started = false;
    const BandShape& shape = sizes_.bands[k];
    if (shape.S == 0) return;
    const Spectra& sp = spectra(job);
    for (std::size_t first = shape.lo; first < shape.hi; first += kPackPiece) {
        const std::size_t last = std::min(shape.hi, first + kPackPiece);
        slot.pack.push_back(
            launch([this, &slot, &sp, &shape, k, first, last] { pack_bins(slot, sp, shape, k, first, last); }));
    }
}

// Bins [first, last) of band k of the job's spectra, masked, into the slot.
void LeakEngine::pack_bins(Slot& slot, const Spectra& sp, const BandShape& shape, std::size_t k, std::size_t first,
                           std::size_t last) const {
    double mask[kMaskPiece];
    for (std::size_t j0 = first; j0 < last; j0 += kMaskPiece) {
        const std::size_t j1 = std::min(last, j0 + kMaskPiece);
        M_.normalized_range(static_cast<int64_t>(k), j0, j1, mask);
        sp.pair->pack(mask, j0, j1, slot.x.get() + (j0 - shape.lo), slot.y.get() + (j0 - shape.lo));
    }
}

void LeakEngine::stage_rows(std::size_t g) {
    Slot* entered = begin_stage(g, &Slot::rows_started, &Slot::pack);
    if (!entered) return;
    Slot& slot = *entered;
    const std::size_t job = index_.job(g), k = index_.band(g);
    // The last band of a job is packed: its spectra may take a later job.
    if (index_.ends_job(g) && job + spectra_.size() < jobs()) ensure_spectra(job + spectra_.size());
    const BandShape& shape = sizes_.bands[k];
    if (shape.S == 0) return;
    const std::size_t R = std::min(shape.R, static_cast<std::size_t>(n_));
    // Tasks take whole blocks of rows twiddled together, else single rows.
    const std::size_t block = shape.grouped ? BandInverse::kGroup : 1;
    const std::size_t blocks = (R + block - 1) / block;
    const std::size_t tasks =
        std::min<std::size_t>(blocks, kRowTasksPerWorker * static_cast<std::size_t>(plan_.workers));
    const std::size_t per = (blocks + tasks - 1) / tasks * block;
    for (std::size_t r0 = 0; r0 < R; r0 += per) {
        const std::size_t r1 = std::min(R, r0 + per);
        slot.rows.push_back(launch([this, &slot, &shape, r0, r1] { transform_rows(slot, shape, r0, r1); }));
    }
}

// Rows [r0, r1) of the band's two inverse transforms into the slot.
void LeakEngine::transform_rows(Slot& slot, const BandShape& shape, std::size_t r0, std::size_t r1) {
    const PackedBand band{slot.x.get(), slot.y.get(), shape.lo, shape.hi, shape.S};
    auto work = row_scratch_->take();
    if (shape.blocked) {
        double* a = slot.frames.get();
        const BandFrames frames{a, a + shape.values() / 2, n_};
        inverse_.rows_in_blocks(band, r0, r1, frames, shape.layout(), work.get());
        return;
    }
    const KeptRows kept{reinterpret_cast<cd*>(slot.frames.get()), shape.stride, shape.columns};
    if (shape.grouped)
        inverse_.grouped_rows_kept(band, r0, r1, n_, kept, work.get());
    else
        inverse_.rows_kept(band, r0, r1, n_, kept, work.get());
}

void LeakEngine::stage_gains(std::size_t g) {
    stage_rows(g);
    Slot* entered = begin_stage(g, &Slot::gains_started, &Slot::rows);
    if (!entered) return;
    Slot& slot = *entered;
    const std::size_t k = index_.band(g);
    const BandShape& shape = sizes_.bands[k];
    double* row = leak_row(index_.job(g));
    std::atomic<int64_t>* counters = applied(index_.job(g));
    for (std::size_t q = 0; q < gain_.tasks(); ++q) {
        std::atomic<int64_t>& done = counters[q];
        // The task's stretches take the bands in order: it waits for band k - 1.
        auto add = [this, &slot, &shape, row, &done, k, q] {
            try {
                gain_.add(shape, slot.frames.get(), k == 0, q, row);
            } catch (...) {
                stop();
                throw;
            }
            // Band k's turn passes to band k + 1, unless release_all() has
            // let every turn go meanwhile: that release must stand.
            int64_t turn = static_cast<int64_t>(k);
            done.compare_exchange_strong(turn, turn + 1, std::memory_order_release, std::memory_order_relaxed);
            done.notify_all();
        };
        slot.gains.push_back(launch(std::move(add), &done, static_cast<int64_t>(k)));
    }
}

}  // namespace varnel
