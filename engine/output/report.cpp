#include "output/report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <iostream>
#include <memory>
#include <mutex>
#include <tuple>

#include "c14/constants.h"
#include "c14/kernel.h"
#include "c14/resources.h"
#include "core/centred_window.h"
#include "core/errors.h"
#include "gain/levels.h"
#include "output/band_fft.h"
#include "platform/fft.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/thread_pool.h"

namespace varnel {

namespace {

using cd = std::complex<double>;

// A running window sum is recomputed from scratch this often, so rounding
// does not drift over minutes of audio and a silent stretch sums to exactly 0.
// The leak is worked out in stretches of this many frames, each starting
// from a fresh sum, so the values do not depend on how the stretches are
// shared among threads.
constexpr int64_t kAnchorEvery = int64_t{1} << 16;

// Sums of K quantities value(j) over the centred window of odd length L around
// every i in [i0, i1), mirrored at the ends (n values); emit(i, sums). Running
// sums, one step per sample, recomputed at i0 (0 or a multiple of
// kAnchorEvery) and at every multiple of kAnchorEvery, so a range gives the
// values of the whole (the reason this summation stays the report's own; see
// core/centred_window.h).
template <std::size_t K, class Value, class Emit>
void mirrored_window_sums(int64_t n, int64_t L, int64_t i0, int64_t i1, Value&& value, Emit&& emit) {
    if (n <= 0 || i0 >= i1) return;
    using Acc = std::array<double, K>;
    const int64_t h = (L - 1) / 2;
    auto full = [&](int64_t i) {
        Acc s{};
        const bool inside = i - h >= 0 && i + h < n;
        for (int64_t j = i - h; j <= i + h; ++j) {
            const Acc v = value(inside ? j : mirror_index(j, n));
            for (std::size_t k = 0; k < K; ++k) s[k] += v[k];
        }
        return s;
    };
    Acc s = full(i0);
    emit(i0, s);
    for (int64_t i = i0 + 1; i < i1; ++i) {
        if (i % kAnchorEvery == 0) {
            s = full(i);
        } else {
            const int64_t lead = i + h;
            const int64_t trail = i - h - 1;
            const Acc add = value(lead < n ? lead : mirror_index(lead, n));
            const Acc sub = value(trail >= 0 ? trail : mirror_index(trail, n));
            for (std::size_t k = 0; k < K; ++k) s[k] += add[k] - sub[k];
        }
        emit(i, s);
    }
}

int64_t odd_window(int64_t sr, double seconds) { return odd_window_length(static_cast<double>(sr) * seconds); }

// Envelope of the channel mean of `x` (C x n) over frames [i0, i1) into
// out[i - i0]: the square root of the moving average of its square over L
// frames. i0 is 0 or a multiple of kAnchorEvery.
void mono_envelope(MatrixView<const double> x, int64_t L, int64_t i0, int64_t i1, double* out) {
    const int64_t n = static_cast<int64_t>(x.cols);
    const std::size_t channels = x.rows;
    const double length = static_cast<double>(L);
    const double count = static_cast<double>(channels);
    mirrored_window_sums<1>(
        n, L, i0, i1,
        [&](int64_t j) {
            double m = 0.0;
            for (std::size_t c = 0; c < channels; ++c) m += x.data[c * x.stride + j];
            m /= count;
            return std::array<double, 1>{m * m};
        },
        [&](int64_t i, const std::array<double, 1>& s) { out[i - i0] = std::sqrt(std::max(s[0] / length, 0.0)); });
}

// Blocks of the sums below, for a rounding error that grows slowly with the
// length; a stretch of kAnchorEvery frames holds whole blocks.
constexpr std::size_t kSumBlock = 1024;
static_assert(kAnchorEvery % kSumBlock == 0);

// What the correlation needs of one sequence, computed once.
struct SeriesStats {
    double mean = 0.0;
    double sum_sq_dev = 0.0;
    bool constant = true;  // also for an empty sequence
};

// A sequence handed over in consecutive pieces, pieces of kAnchorEvery values
// except the last: feed(piece, count) for each.
using Pieces = std::function<void(const std::function<void(const double*, std::size_t)>&)>;

SeriesStats series_stats(const Pieces& pieces, std::size_t n) {
    SeriesStats st;
    if (n == 0) return st;
    bool first = true;
    double x0 = 0.0, total = 0.0;
    pieces([&](const double* x, std::size_t count) {
        if (first) x0 = x[0];
        first = false;
        for (std::size_t i = 0; i < count && st.constant; ++i)
            if (x[i] != x0) st.constant = false;
        for (std::size_t b = 0; b < count; b += kSumBlock) {
            const std::size_t e = std::min(count, b + kSumBlock);
            double s = 0.0;
            for (std::size_t i = b; i < e; ++i) s += x[i];
            total += s;
        }
    });
    st.mean = total / static_cast<double>(n);
    double dev = 0.0;
    pieces([&](const double* x, std::size_t count) {
        for (std::size_t b = 0; b < count; b += kSumBlock) {
            const std::size_t e = std::min(count, b + kSumBlock);
            double s = 0.0;
            for (std::size_t i = b; i < e; ++i) {
                const double d = x[i] - st.mean;
                s += d * d;
            }
            dev += s;
        }
    });
    st.sum_sq_dev = dev;
    return st;
}

// The pieces of a whole array.
Pieces pieces_of(const double* x, std::size_t n) {
    return [x, n](const std::function<void(const double*, std::size_t)>& feed) {
        for (std::size_t i = 0; i < n; i += static_cast<std::size_t>(kAnchorEvery))
            feed(x + i, std::min(n - i, static_cast<std::size_t>(kAnchorEvery)));
    };
}

// The correlation of x (whole) with y (in pieces).
std::optional<double> correlate(const double* x, const SeriesStats& sx, const Pieces& y, const SeriesStats& sy) {
    if (sx.constant || sy.constant) return std::nullopt;
    double total = 0.0;
    std::size_t at = 0;
    y([&](const double* yp, std::size_t count) {
        const double* xp = x + at;
        for (std::size_t b = 0; b < count; b += kSumBlock) {
            const std::size_t e = std::min(count, b + kSumBlock);
            double s = 0.0;
            for (std::size_t i = b; i < e; ++i) s += (xp[i] - sx.mean) * (yp[i] - sy.mean);
            total += s;
        }
        at += count;
    });
    const double r = total / (std::sqrt(sx.sum_sq_dev) * std::sqrt(sy.sum_sq_dev));
    if (!std::isfinite(r)) return std::nullopt;
    return std::clamp(r, -1.0, 1.0);
}

// The envelope of a tap in pieces, worked out piece by piece into `buffer`
// (kAnchorEvery values), so no whole envelope is held.
Pieces envelope_pieces(MatrixView<const double> x, int64_t L, double* buffer) {
    return [x, L, buffer](const std::function<void(const double*, std::size_t)>& feed) {
        const int64_t n = static_cast<int64_t>(x.cols);
        for (int64_t i = 0; i < n; i += kAnchorEvery) {
            const int64_t e = std::min(n, i + kAnchorEvery);
            mono_envelope(x, L, i, e, buffer);
            feed(buffer, static_cast<std::size_t>(e - i));
        }
    };
}

// Frames per block of the gain pass: the block's window sums stay in cache,
// and the block length divides kAnchorEvery, so re-anchoring falls on a
// block start.
constexpr int64_t kGainBlock = 2048;
static_assert(kAnchorEvery % kGainBlock == 0);

// Frames [c0, c1) of one band's leak into `row`: row[i] = row[i] + a[i] -
// gain[i] * b[i] (or, for the first band, 0.0 + that), with gain the
// least-squares fit of b onto a over the centred window of L frames, clipped
// to 0 .. 50. pa[f - origin] and pb[f - origin], times `scale`, are the
// band's values at frame f for f from c0 - h - 1 to c1 + h (the signal
// mirrored at its ends). c0 is a multiple of kAnchorEvery, where the running
// sums start afresh.
VARNEL_KERNEL void band_gain_leak(const double* pa, const double* pb, int64_t origin, double scale, int64_t c0,
                                  int64_t c1, int64_t L, bool first_band, double* row) {
    const double inv_l = 1.0 / static_cast<double>(L);
    const int64_t h = (L - 1) / 2;
    // Frame-indexed access; only frames in the range above are read.
    auto a = [&](int64_t f) { return pa[f - origin]; };
    auto b = [&](int64_t f) { return pb[f - origin]; };
    alignas(64) double step0[kGainBlock];
    alignas(64) double step1[kGainBlock];
    double s0 = 0.0, s1 = 0.0;
    for (int64_t i0 = c0; i0 < c1; i0 += kGainBlock) {
        const int64_t i1 = std::min(c1, i0 + kGainBlock);
        int64_t first = i0;
        if (i0 % kAnchorEvery == 0) {
            s0 = 0.0;
            s1 = 0.0;
            for (int64_t j = i0 - h; j <= i0 + h; ++j) {
                const double aj = a(j) * scale, bj = b(j) * scale;
                s0 += aj * bj;
                s1 += bj * bj;
            }
            step0[0] = s0;
            step1[0] = s1;
            first = i0 + 1;
        }
        // The window's steps: the product entering minus the one leaving.
        for (int64_t i = first; i < i1; ++i) {
            const double al = a(i + h) * scale, bl = b(i + h) * scale;
            const double at = a(i - h - 1) * scale, bt = b(i - h - 1) * scale;
            step0[i - i0] = al * bl - at * bt;
            step1[i - i0] = bl * bl - bt * bt;
        }
        for (int64_t i = first; i < i1; ++i) {
            s0 += step0[i - i0];
            s1 += step1[i - i0];
            step0[i - i0] = s0;
            step1[i - i0] = s1;
        }
        // Branch-free, so the loop runs in vectors: every value is the one
        // the per-frame branches would give.
        const std::size_t count = static_cast<std::size_t>(i1 - i0);
        const double* __restrict ab = pa + (i0 - origin);
        const double* __restrict bb = pb + (i0 - origin);
        double* __restrict out = row + i0;
        for (std::size_t i = 0; i < count; ++i) {
            const double num = step0[i] * inv_l;
            const double den = step1[i] * inv_l;
            const double q = num / den;
            const double clipped = q < 0.0 ? 0.0 : (50.0 < q ? 50.0 : q);
            const double gain = den > 1e-14 ? clipped : 0.0;
            const double leak = ab[i] * scale - gain * (bb[i] * scale);
            out[i] = (first_band ? 0.0 : out[i]) + leak;
        }
    }
}

void check_inputs(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names,
                  const StreamedBandMasks& M, int64_t nfft, int64_t n) {
    if (n < 0 || nfft < 1 || nfft < n)
        throw ValueError("report transform length " + std::to_string(nfft) + " does not cover " + std::to_string(n) +
                         " frames");
    if (static_cast<int64_t>(M.frequencies().size()) != nfft / 2 + 1)
        throw ValueError("band masks were built for another transform length than " + std::to_string(nfft));
    std::size_t channels = 0;
    for (std::size_t s = 0; s < names.size(); ++s) {
        const AudioBuffer* e = est.find(names[s]);
        const MatrixView<const double>* t = taps.find(names[s]);
        if (!e || !t) throw ValueError("no stem and tap named " + names[s]);
        if (s == 0) channels = e->rows();
        if (e->rows() != channels || t->rows != channels || e->cols() != static_cast<std::size_t>(n) ||
            t->cols != static_cast<std::size_t>(n))
            throw ValueError("stem or tap " + names[s] + " is not shaped like the rendered interval");
    }
}

constexpr int64_t kMaxReportWorkers = 16;

// One band as the leak works it out: its support, and the rows of its
// inverse transforms (S == 0: an empty band, nothing to transform). Row t1
// holds the frames t1 + R * t2 below n. The rows are written in time order
// (frame f at f) by groups of eight. Fewer than eight rows (a band as wide as
// the transform), or rows so long that a group's workspace would pass
// kMostGroupBytes, are kept as rows, `stride` values apart, and put in time
// order stretch by stretch (few rows: a stretch reads few streams).
struct BandShape {
    std::size_t lo = 0, hi = 0;
    std::size_t S = 0, R = 0;
    std::size_t stride = 0;
    bool time_order = false;
};

// The most memory a group of rows in time order may take to work in.
constexpr std::size_t kMostGroupBytes = std::size_t{32} << 20;

// Bins packed per task; rows of the inverse transforms per task, at most.
constexpr std::size_t kPackPiece = 16384;
constexpr std::size_t kRowTasksPerWorker = 4;

// The sizes every part of the leak's working memory is made of.
struct LeakSizes {
    std::vector<BandShape> bands;
    std::size_t most_bins = 0;    // widest support
    std::size_t most_values = 0;  // most values of the rows of one band
    std::size_t scratch = 0;      // workspace of the row transforms of one task
    std::size_t gain_values = 0;  // frames of one stretch of the gain pass with its window around it

    LeakSizes(const StreamedBandMasks& M, const BandInverse& inverse, int64_t n, int64_t L) {
        const std::size_t frames = static_cast<std::size_t>(n);
        bands.resize(M.size());
        for (std::size_t k = 0; k < bands.size(); ++k) {
            BandShape& b = bands[k];
            std::tie(b.lo, b.hi) = M.support(static_cast<int64_t>(k));
            b.S = frames > 0 ? inverse.row_span(b.lo, b.hi) : 0;
            if (b.S == 0) continue;
            b.R = static_cast<std::size_t>(inverse.nfft()) / b.S;
            b.time_order = b.R % BandInverse::kGroup == 0 &&
                           inverse.group_workspace(b.S) * sizeof(cd) <= kMostGroupBytes;
            b.stride = b.time_order ? frames : (frames + b.R - 1) / b.R;
            most_bins = std::max(most_bins, b.hi - b.lo);
            most_values = std::max(most_values, b.time_order ? frames : b.R * b.stride);
            scratch = std::max(scratch, b.time_order ? inverse.group_workspace(b.S) : inverse.workspace(b.S));
        }
        gain_values = static_cast<std::size_t>(std::min<int64_t>(n, kAnchorEvery) + L + 1);
    }
};

// How many of each part the leak keeps, sized against a memory allowance.
struct LeakPlan {
    int workers = 1;
    int slots = 1;          // bands in flight
    int spectra = 1;        // (stem, tap) spectrum pairs of channels
    int row_scratches = 1;  // row transforms at once
    int leak_sets = 1;      // leaks being added up at once
    int64_t bytes = 0;      // memory of all these parts
};

struct PartBytes {
    int64_t slot, spectra, row_scratch, leak_set, fixed;
};

PartBytes part_bytes(const LeakSizes& z, const BandInverse& inverse, int64_t nfft, int64_t n, std::size_t channels,
                     bool together, bool envelopes, int workers) {
    PartBytes p;
    p.slot = static_cast<int64_t>(2 * z.most_values * sizeof(double) + 2 * z.most_bins * sizeof(cd));
    p.spectra = nfft * static_cast<int64_t>(sizeof(cd));
    p.row_scratch = static_cast<int64_t>(z.scratch * sizeof(cd));
    p.leak_set = n * static_cast<int64_t>(sizeof(double)) * (together ? static_cast<int64_t>(channels) : 1);
    // A finished stem keeps its leak's envelope while it is correlated.
    if (envelopes) p.leak_set += n * static_cast<int64_t>(sizeof(double));
    p.fixed = static_cast<int64_t>(workers) * 2 * static_cast<int64_t>(z.gain_values * sizeof(double)) +
              static_cast<int64_t>(workers) * kAnchorEvery * static_cast<int64_t>(sizeof(double));
    return p;
}

LeakPlan plan_leak(const PartBytes& p, int workers, int64_t memory) {
    LeakPlan plan;
    plan.workers = workers;
    int64_t used = p.fixed + p.slot + p.spectra + p.row_scratch + p.leak_set;
    auto take = [&](int& count, int64_t bytes, int most) {
        while (count < most && used + bytes <= memory) {
            ++count;
            used += bytes;
        }
    };
    // Threads busy first, then bands in flight, then the next stem and the
    // next channel's spectra ahead of time.
    const int busy = std::max(1, workers);
    take(plan.row_scratches, p.row_scratch, busy);
    take(plan.slots, p.slot, 3);
    take(plan.leak_sets, p.leak_set, 2);
    take(plan.spectra, p.spectra, 2);
    take(plan.slots, p.slot, 4);
    plan.bytes = used;
    return plan;
}

// Buffers handed out to one task at a time.
template <class T>
class BufferPool {
public:
    BufferPool(std::size_t count, std::size_t values) {
        for (std::size_t i = 0; i < count; ++i) {
            owned_.push_back(fft::allocate<T>(values));
            free_.push_back(owned_.back().get());
        }
    }
    class Lease {
    public:
        Lease(BufferPool& pool, T* p) : pool_(pool), p_(p) {}
        ~Lease() { pool_.give_back(p_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        T* get() const { return p_; }

    private:
        BufferPool& pool_;
        T* p_;
    };
    Lease take() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !free_.empty(); });
        T* p = free_.back();
        free_.pop_back();
        return Lease(*this, p);
    }

private:
    void give_back(T* p) {
        {
            std::lock_guard lk(m_);
            free_.push_back(p);
        }
        cv_.notify_one();
    }
    std::vector<fft::Buffer<T>> owned_;
    std::vector<T*> free_;
    std::mutex m_;
    std::condition_variable cv_;
};

// Workspace drawn from a budget of bytes, each task its own size: many
// short rows at once, or a few long ones. Returned workspace is kept for the
// next task of about its size (fresh pages are dear) and given up when
// another size needs the room. A request larger than the whole budget waits until
// nothing else is held.
class WorkspaceBudget {
public:
    explicit WorkspaceBudget(int64_t bytes) : capacity_(bytes) {}
    class Lease {
    public:
        Lease(WorkspaceBudget& budget, std::size_t values, fft::Buffer<cd> buffer)
            : budget_(budget), values_(values), buffer_(std::move(buffer)) {}
        ~Lease() { budget_.give_back(values_, std::move(buffer_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        cd* get() const { return buffer_.get(); }

    private:
        WorkspaceBudget& budget_;
        std::size_t values_;
        fft::Buffer<cd> buffer_;
    };
    Lease take(std::size_t values) {
        const int64_t bytes = bytes_of(values);
        std::vector<fft::Buffer<cd>> dropped;  // freed outside the lock
        std::unique_lock lk(m_);
        for (;;) {
            // The smallest idle workspace that holds the request, unless it
            // is more than twice as large: that room may serve several.
            auto fit = idle_.end();
            for (auto it = idle_.begin(); it != idle_.end(); ++it)
                if (it->first >= values && it->first <= 2 * values && (fit == idle_.end() || it->first < fit->first))
                    fit = it;
            if (fit != idle_.end()) {
                const std::size_t size = fit->first;
                fft::Buffer<cd> buffer = std::move(fit->second);
                idle_.erase(fit);
                lk.unlock();
                return Lease(*this, size, std::move(buffer));
            }
            while (held_ + bytes > capacity_ && !idle_.empty()) {
                held_ -= bytes_of(idle_.back().first);
                dropped.push_back(std::move(idle_.back().second));
                idle_.pop_back();
            }
            if (held_ + bytes <= capacity_ || held_ == 0) break;
            cv_.wait(lk);
        }
        held_ += bytes;
        lk.unlock();
        dropped.clear();
        return Lease(*this, values, fft::allocate<cd>(values));
    }

private:
    static int64_t bytes_of(std::size_t values) { return static_cast<int64_t>(values * sizeof(cd)); }
    void give_back(std::size_t values, fft::Buffer<cd> buffer) {
        {
            std::lock_guard lk(m_);
            idle_.emplace_back(values, std::move(buffer));
        }
        cv_.notify_all();
    }
    int64_t capacity_;
    int64_t held_ = 0;  // bytes of workspace in use or kept
    std::vector<std::pair<std::size_t, fft::Buffer<cd>>> idle_;
    std::mutex m_;
    std::condition_variable cv_;
};

// A task handle that may also stand for work already done on the spot.
struct Job {
    Task<void> task;
    void get() {
        if (task.valid()) task.get();
    }
    void wait() const {
        if (task.valid()) task.wait();
    }
};

// Works out the leak of every stem: per band of a stem channel, the masked
// spectra are packed, the rows of both inverse transforms are written, and
// the band's leak is added to the leak row stretch by stretch. Each stage is
// split into tasks that write disjoint memory; a stretch of a leak row takes
// the bands strictly in band order. So the values are the same for any
// number of workers. A few bands are in flight at once, each in a slot of
// its own, and the next channel's spectra are made ahead of time when memory
// allows.
class LeakEngine {
public:
    struct Input {
        MatrixView<const double> stem, tap;
    };
    // Stem s's leak is complete: all its channels (together) or channel c (one row).
    using Finished = std::function<void(std::size_t s, std::size_t c, MatrixView<const double> leak)>;

    LeakEngine(const StreamedBandMasks& M, int64_t sr, int64_t nfft, int64_t n, std::size_t channels,
               std::size_t stems, bool together, bool envelopes, int workers, int64_t memory, ThreadPool* pool)
        : M_(M),
          nfft_(nfft),
          n_(n),
          channels_(channels),
          stems_(stems),
          together_(together),
          gain_window_(report_window(sr)),
          inverse_(nfft),
          sizes_(M, inverse_, n, gain_window_),
          pool_(pool) {
        const PartBytes parts = part_bytes(sizes_, inverse_, nfft, n, channels, together, envelopes, workers);
        plan_ = plan_leak(parts, workers, memory);
        slots_.resize(static_cast<std::size_t>(plan_.slots));
        for (auto& slot : slots_) {
            slot.x = fft::allocate<cd>(sizes_.most_bins);
            slot.y = fft::allocate<cd>(sizes_.most_bins);
            slot.a = fft::allocate<double>(sizes_.most_values);
            slot.b = fft::allocate<double>(sizes_.most_values);
        }
        spectra_.resize(static_cast<std::size_t>(plan_.spectra));
        for (auto& sp : spectra_) sp.pair = std::make_unique<SpectrumPair>(nfft);
        leaks_.resize(static_cast<std::size_t>(plan_.leak_sets));
        for (auto& set : leaks_) {
            set.count = together ? channels : 1;
            set.rows = fft::allocate<double>(set.count * static_cast<std::size_t>(n));
        }
        row_scratch_ = std::make_unique<WorkspaceBudget>(static_cast<int64_t>(plan_.row_scratches) * parts.row_scratch);
        gain_scratch_ = std::make_unique<BufferPool<double>>(static_cast<std::size_t>(std::max(1, workers)),
                                                              2 * sizes_.gain_values);
        chunks_ = n > 0 ? static_cast<std::size_t>((n + kAnchorEvery - 1) / kAnchorEvery) : 0;
    }

    ~LeakEngine() { release_all(); }

    const LeakPlan& plan() const { return plan_; }

    // Runs a task on the pool, or at once without one.
    Job launch(std::function<void()> fn) {
        if (pool_) return Job{pool_->submit(std::move(fn))};
        fn();
        return Job{};
    }

    // Computes the leak of every input in order. `finished` runs on a worker
    // (or at once) for each stem (together) or stem channel (one row); the
    // leak's memory is reused once it returns. Work started by `finished`
    // through `side` is waited for before run() returns.
    void run(const std::vector<Input>& inputs, const Finished& finished) {
        inputs_ = &inputs;
        finished_ = &finished;
        if (bands() == 0) {
            // No band: every leak is silent.
            for (std::size_t group = 0; group < jobs() / (together_ ? channels_ : 1); ++group) {
                LeakSet& set = leak_set(group);
                std::fill(set.rows.get(), set.rows.get() + set.count * static_cast<std::size_t>(n_), 0.0);
                const std::size_t s = together_ ? group : group / channels_;
                finished(s, together_ ? 0 : group % channels_, set.view(static_cast<std::size_t>(n_)));
            }
            return;
        }
        try {
            pipeline();
            for (auto& set : leaks_) set.finish.get();
            wait_side();
        } catch (...) {
            release_all();
            for (auto& slot : slots_) slot.abandon();
            for (auto& set : leaks_) set.finish.wait();
            for (auto& sp : spectra_) sp.abandon();
            {
                std::lock_guard lk(side_m_);
                for (auto& job : side_) job.wait();
            }
            throw;
        }
    }

    // Starts extra work (for a finished leak) that run() waits for.
    void side(std::function<void()> fn) {
        Job job = launch([this, fn = std::move(fn)] {
            if (!failed_.load()) fn();
        });
        std::lock_guard lk(side_m_);
        side_.push_back(std::move(job));
    }

    // Stops early: queued work does nothing, waiting work is let go.
    void stop() {
        failed_.store(true);
        release_all();
    }

private:
    struct Slot {
        fft::Buffer<cd> x, y;
        fft::Buffer<double> a, b;
        int64_t g = -1;  // global band index held, -1 when free
        bool rows_started = false, gains_started = false;
        std::vector<Job> pack, rows, gains;
        void wait_all() {
            for (auto* list : {&pack, &rows, &gains})
                for (auto& j : *list) j.wait();
        }
        void abandon() { wait_all(); }
    };
    struct Spectra {
        std::unique_ptr<SpectrumPair> pair;  // the stem channel's and its tap's
        int64_t job = -1;
        Job fe;
        void abandon() { fe.wait(); }
    };
    struct LeakSet {
        // Rows of n values, first written by the first band.
        fft::Buffer<double> rows;
        std::size_t count = 0;
        int64_t group = -1;
        Job finish;
        MatrixView<const double> view(std::size_t n) const { return {rows.get(), count, n, n}; }
    };

    std::size_t bands() const { return sizes_.bands.size(); }
    std::size_t jobs() const { return inputs_->size() * channels_; }
    // Leak groups: a stem (together) or a stem channel.
    std::size_t group_of(std::size_t job) const { return together_ ? job / channels_ : job; }
    LeakSet& leak_set(std::size_t group) { return leaks_[group % leaks_.size()]; }
    Spectra& spectra(std::size_t job) { return spectra_[job % spectra_.size()]; }
    double* leak_row(std::size_t job) {
        LeakSet& set = leak_set(group_of(job));
        return set.rows.get() + (together_ ? job % channels_ : 0) * static_cast<std::size_t>(n_);
    }
    std::atomic<int64_t>* applied(std::size_t job) { return applied_[job % applied_.size()].get(); }

    void release_all() {
        failed_.store(true);
        for (auto& list : applied_) {
            if (!list) continue;
            for (std::size_t q = 0; q < chunks_; ++q) {
                list[q].store(kReleased, std::memory_order_release);
                list[q].notify_all();
            }
        }
    }

    void pipeline() {
        const std::size_t G = jobs() * bands();
        // The chunks' band counters of every job that can be in flight at once.
        applied_.resize(jobs() == 0 ? 0 : std::min(jobs(), slots_.size() + 2));
        for (auto& list : applied_) list.reset(new std::atomic<int64_t>[std::max<std::size_t>(chunks_, 1)]());
        for (std::size_t j = 0; j < std::min(jobs(), spectra_.size()); ++j) ensure_spectra(j);
        // Three stages in flight: band g is packed while g - 1 is transformed
        // and g - 2 is added to its leak row.
        for (std::size_t g = 0; g < G; ++g) {
            if (failed_.load()) throw CancelledError();
            stage_pack(g);
            if (g >= 1) stage_rows(g - 1);
            if (g >= 2) stage_gains(g - 2);
        }
        for (std::size_t g = G > slots_.size() ? G - slots_.size() : 0; g < G; ++g) retire(g);
    }

    Slot& slot_of(std::size_t g) { return slots_[g % slots_.size()]; }
    bool holds(std::size_t g) { return slot_of(g).g == static_cast<int64_t>(g); }

    void ensure_spectra(std::size_t job) {
        Spectra& sp = spectra(job);
        if (sp.job == static_cast<int64_t>(job)) return;
        sp.job = static_cast<int64_t>(job);
        const Input& in = (*inputs_)[job / channels_];
        const std::size_t c = job % channels_;
        sp.fe = launch([this, &sp, x = in.stem.row(c), y = in.tap.row(c)] {
            if (!failed_.load()) sp.pair->compute(x, y);
        });
    }

    // Frees the slot of band g once every stage of it is done, and finishes
    // the leak when g was the last band of a group. Bands retire in order.
    void retire(std::size_t g) {
        if (!holds(g)) return;
        stage_rows(g);
        stage_gains(g);
        Slot& slot = slot_of(g);
        for (auto& j : slot.gains) j.get();
        slot.gains.clear();
        slot.g = -1;
        const std::size_t job = g / bands();
        if (g % bands() != bands() - 1) return;
        // The job's last band is in: every band of it is.
        const bool group_done = !together_ || job % channels_ == channels_ - 1;
        if (!group_done) return;
        const std::size_t group = group_of(job);
        LeakSet& set = leak_set(group);
        const std::size_t s = together_ ? group : group / channels_;
        const std::size_t c = together_ ? 0 : group % channels_;
        set.finish = launch([this, &set, s, c] {
            if (!failed_.load()) (*finished_)(s, c, set.view(static_cast<std::size_t>(n_)));
        });
    }

    // The last band of a leak group.
    std::size_t last_band(std::size_t group) const {
        return (group + 1) * (together_ ? channels_ : 1) * bands() - 1;
    }

    void stage_pack(std::size_t g) {
        const std::size_t job = g / bands();
        const std::size_t k = g % bands();
        if (g >= slots_.size()) retire(g - slots_.size());
        Slot& slot = slot_of(g);
        if (k == 0) {
            // A new job: its spectra (free once the band before is packed), its
            // leak rows (free once their group is finished) and its counters.
            if (g >= 1) stage_rows(g - 1);
            ensure_spectra(job);
            spectra(job).fe.get();
            const std::size_t group = group_of(job);
            LeakSet& set = leak_set(group);
            if (set.group != static_cast<int64_t>(group)) {
                if (set.group >= 0) {
                    const std::size_t last = last_band(static_cast<std::size_t>(set.group));
                    for (std::size_t b = last + 1 > slots_.size() ? last + 1 - slots_.size() : 0; b <= last; ++b)
                        retire(b);
                }
                set.finish.get();
                set.finish = Job{};
                set.group = static_cast<int64_t>(group);
            }
            std::atomic<int64_t>* counters = applied(job);
            for (std::size_t q = 0; q < chunks_; ++q) counters[q].store(0, std::memory_order_relaxed);
        }
        slot.g = static_cast<int64_t>(g);
        slot.rows_started = false;
        slot.gains_started = false;
        const BandShape& shape = sizes_.bands[k];
        if (shape.S == 0) return;
        const Spectra& sp = spectra(job);
        for (std::size_t first = shape.lo; first < shape.hi; first += kPackPiece) {
            const std::size_t last = std::min(shape.hi, first + kPackPiece);
            slot.pack.push_back(launch([this, &slot, &sp, &shape, k, first, last] {
                if (failed_.load()) return;
                std::vector<double> mask(last - first);
                M_.normalized_range(static_cast<int64_t>(k), first, last, mask.data());
                sp.pair->pack(mask.data(), first, last, slot.x.get() + (first - shape.lo),
                              slot.y.get() + (first - shape.lo));
            }));
        }
    }

    // The slot of band g if it holds g and the stage flagged by `started` has
    // not begun (it begins now, once the jobs of the stage before are done).
    Slot* begin_stage(std::size_t g, bool Slot::*started, std::vector<Job> Slot::*before) {
        if (!holds(g) || slot_of(g).*started) return nullptr;
        Slot& slot = slot_of(g);
        slot.*started = true;
        for (auto& j : slot.*before) j.get();
        (slot.*before).clear();
        return &slot;
    }

    void stage_rows(std::size_t g) {
        Slot* entered = begin_stage(g, &Slot::rows_started, &Slot::pack);
        if (!entered) return;
        Slot& slot = *entered;
        const std::size_t job = g / bands();
        const std::size_t k = g % bands();
        // The last band of a job is packed: its spectra may take a later job.
        if (k == bands() - 1 && job + spectra_.size() < jobs()) ensure_spectra(job + spectra_.size());
        const BandShape& shape = sizes_.bands[k];
        if (shape.S == 0) return;
        const std::size_t R = std::min(shape.R, static_cast<std::size_t>(n_));
        const std::size_t group = shape.time_order ? BandInverse::kGroup : 1;
        const std::size_t groups = (R + group - 1) / group;
        const std::size_t tasks =
            std::min<std::size_t>(groups, kRowTasksPerWorker * static_cast<std::size_t>(plan_.workers));
        const std::size_t per = (groups + tasks - 1) / tasks * group;
        for (std::size_t r0 = 0; r0 < R; r0 += per) {
            const std::size_t r1 = std::min(R, r0 + per);
            slot.rows.push_back(launch([this, &slot, &shape, r0, r1] {
                if (failed_.load()) return;
                auto work = row_scratch_->take(shape.time_order ? inverse_.group_workspace(shape.S)
                                                                : inverse_.workspace(shape.S));
                const PackedBand band{slot.x.get(), slot.y.get(), shape.lo, shape.hi, shape.S};
                const BandFrames frames{slot.a.get(), slot.b.get(), n_};
                if (shape.time_order)
                    inverse_.rows_in_time_order(band, r0, r1, frames, work.get());
                else
                    inverse_.rows(band, r0, r1, {frames, shape.stride, 1}, work.get());
            }));
        }
    }

    void stage_gains(std::size_t g) {
        stage_rows(g);
        Slot* entered = begin_stage(g, &Slot::gains_started, &Slot::rows);
        if (!entered) return;
        Slot& slot = *entered;
        const std::size_t job = g / bands();
        const std::size_t k = g % bands();
        const BandShape& shape = sizes_.bands[k];
        double* row = leak_row(job);
        std::atomic<int64_t>* counters = applied(job);
        for (std::size_t q = 0; q < chunks_; ++q) {
            slot.gains.push_back(launch([this, &slot, &shape, row, counters, k, q] {
                std::atomic<int64_t>& done = counters[q];
                // The stretch takes the bands in order: wait for the band before.
                for (int64_t seen = done.load(std::memory_order_acquire); seen < static_cast<int64_t>(k);
                     seen = done.load(std::memory_order_acquire))
                    done.wait(seen, std::memory_order_acquire);
                if (failed_.load()) return;
                try {
                    gain_stretch(slot, shape, k, q, row);
                } catch (...) {
                    stop();
                    throw;
                }
                done.store(static_cast<int64_t>(k) + 1, std::memory_order_release);
                done.notify_all();
            }));
        }
    }

    // One stretch q of kAnchorEvery frames of band k's leak.
    void gain_stretch(const Slot& slot, const BandShape& shape, std::size_t k, std::size_t q, double* row) {
        const int64_t c0 = static_cast<int64_t>(q) * kAnchorEvery;
        const int64_t c1 = std::min(n_, c0 + kAnchorEvery);
        const bool first_band = k == 0;
        if (shape.S == 0) {
            // An empty band adds exactly 0 to every frame.
            for (int64_t i = c0; i < c1; ++i) row[i] = (first_band ? 0.0 : row[i]) + 0.0;
            return;
        }
        const int64_t h = (gain_window_ - 1) / 2;
        const int64_t base = c0 - h - 1;
        const int64_t len = (c1 - c0) + 2 * h + 2;
        const double scale = 1.0 / static_cast<double>(nfft_);
        if (shape.time_order && base >= 0 && base + len <= n_) {
            // The frames are in place, window and all.
            band_gain_leak(slot.a.get(), slot.b.get(), 0, scale, c0, c1, gain_window_, first_band, row);
            return;
        }
        auto work = gain_scratch_->take();
        double* la = work.get();
        double* lb = la + sizes_.gain_values;
        gather(slot, shape, base, len, la, lb);
        band_gain_leak(la, lb, base, 1.0, c0, c1, gain_window_, first_band, row);
    }

    // Frames [base, base + len) of a band, scaled to the inverse's 1 / nfft,
    // into la and lb in time order; frames outside 0 .. n-1 read their mirror.
    void gather(const Slot& slot, const BandShape& shape, int64_t base, int64_t len, double* la, double* lb) const {
        const double scale = 1.0 / static_cast<double>(nfft_);
        // In time order the frames are one row.
        const std::size_t R = shape.time_order ? 1 : shape.R;
        const std::size_t stride = shape.stride;
        const double* a = slot.a.get();
        const double* b = slot.b.get();
        auto at = [&](int64_t f) { return (static_cast<std::size_t>(f) % R) * stride + static_cast<std::size_t>(f) / R; };
        const int64_t inner0 = std::clamp<int64_t>(base, 0, n_);
        const int64_t inner1 = std::clamp<int64_t>(base + len, inner0, n_);
        for (int64_t f = base; f < inner0; ++f) {
            const std::size_t m = at(mirror_index(f, n_));
            la[f - base] = a[m] * scale;
            lb[f - base] = b[m] * scale;
        }
        // Frame t1 + R * t2 is value t2 of row t1: a run of frames is a run of
        // columns. Whole columns go by tiles of eight rows by up to eight
        // columns (eight cache lines read, as many written).
        // Frame f goes to index f - base.
        int64_t f = inner0;
        const int64_t end = inner1;
        const std::size_t rows = R;
        auto part_column = [&](int64_t count) {
            const std::size_t t2 = static_cast<std::size_t>(f) / rows, t1 = static_cast<std::size_t>(f) % rows;
            double* wa = la + (f - base);
            double* wb = lb + (f - base);
            for (std::size_t r = 0; r < static_cast<std::size_t>(count); ++r) {
                wa[r] = a[(t1 + r) * stride + t2] * scale;
                wb[r] = b[(t1 + r) * stride + t2] * scale;
            }
            f += count;
        };
        const int64_t span = static_cast<int64_t>(rows);
        if (span == 1) {
            for (; f < end; ++f) {
                la[f - base] = a[f] * scale;
                lb[f - base] = b[f] * scale;
            }
        }
        if (f < end && f % span != 0) part_column(std::min(end - f, span - f % span));
        const std::size_t tile = std::min<std::size_t>(rows, 8);
        while (f + span <= end) {
            const std::size_t t2 = static_cast<std::size_t>(f) / rows;
            const std::size_t cols = static_cast<std::size_t>(std::min<int64_t>(8, (end - f) / span));
            for (std::size_t r = 0; r < rows; r += tile) {
                // The rows two tiles on come from memory meanwhile.
                if (r + 3 * tile <= rows) {
                    for (std::size_t v = 2 * tile; v < 3 * tile; ++v) {
                        __builtin_prefetch(a + (r + v) * stride + t2);
                        __builtin_prefetch(b + (r + v) * stride + t2);
                    }
                }
                for (std::size_t u = 0; u < cols; ++u) {
                    double* wa = la + (f - base) + static_cast<int64_t>(u * rows + r);
                    double* wb = lb + (f - base) + static_cast<int64_t>(u * rows + r);
                    const double* sa = a + r * stride + t2 + u;
                    const double* sb = b + r * stride + t2 + u;
                    for (std::size_t v = 0; v < tile; ++v) {
                        wa[v] = sa[v * stride] * scale;
                        wb[v] = sb[v * stride] * scale;
                    }
                }
            }
            f += static_cast<int64_t>(cols) * span;
        }
        if (f < end) part_column(end - f);
        for (int64_t g = inner1; g < base + len; ++g) {
            const std::size_t m = at(mirror_index(g, n_));
            la[g - base] = a[m] * scale;
            lb[g - base] = b[m] * scale;
        }
    }

    void wait_side() {
        for (;;) {
            std::vector<Job> jobs;
            {
                std::lock_guard lk(side_m_);
                jobs.swap(side_);
            }
            if (jobs.empty()) return;
            for (auto& j : jobs) j.get();
        }
    }

    static constexpr int64_t kReleased = INT64_MAX;

    const StreamedBandMasks& M_;
    int64_t nfft_;
    int64_t n_;
    std::size_t channels_;
    std::size_t stems_;
    bool together_;
    int64_t gain_window_;
    BandInverse inverse_;
    LeakSizes sizes_;
    LeakPlan plan_;
    ThreadPool* pool_;
    std::size_t chunks_ = 0;
    std::vector<Slot> slots_;
    std::vector<Spectra> spectra_;
    std::vector<LeakSet> leaks_;
    std::unique_ptr<WorkspaceBudget> row_scratch_;
    std::unique_ptr<BufferPool<double>> gain_scratch_;
    std::vector<std::unique_ptr<std::atomic<int64_t>[]>> applied_;
    const std::vector<Input>* inputs_ = nullptr;
    const Finished* finished_ = nullptr;
    std::atomic<bool> failed_{false};
    std::mutex side_m_;
    std::vector<Job> side_;
};

int resolve_workers(int workers, int64_t nfft) { return workers > 0 ? workers : report_worker_count(nfft); }

}  // namespace

int64_t report_window(int64_t sr) { return odd_window(sr, 0.05); }
int64_t envelope_window(int64_t sr) { return odd_window(sr, 0.02); }

void mirrored_moving_average(std::span<const double> x, int64_t length, std::span<double> out) {
    const double l = static_cast<double>(length);
    mirrored_window_sums<1>(
        static_cast<int64_t>(x.size()), length, 0, static_cast<int64_t>(x.size()),
        [&](int64_t j) { return std::array<double, 1>{x[j]}; },
        [&](int64_t i, const std::array<double, 1>& s) { out[i] = s[0] / l; });
}

std::optional<double> pearson(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = std::min(x.size(), y.size());
    return correlate(x.data(), series_stats(pieces_of(x.data(), n), n), pieces_of(y.data(), n),
                     series_stats(pieces_of(y.data(), n), n));
}

int report_worker_count(int64_t /*nfft*/) {
    return static_cast<int>(std::clamp<int64_t>(probe_logical_cpus(), 1, kMaxReportWorkers));
}

int64_t report_memory_allowance(int64_t stems, int64_t channels, int64_t frames, int64_t sr, bool mix_held) {
    // The estimate: (2 stems + 4) arrays of the audio's shape and the render's
    // spectral scratch. The run holds at least 2 stems (+ 1) of those arrays
    // here (the taps, the rendered stems and the mix while it is held), and
    // whatever else is resident.
    const int64_t array = channels * frames * static_cast<int64_t>(sizeof(double));
    const int64_t window = std::min<int64_t>(
        frames, static_cast<int64_t>(std::nearbyint(C14_CHUNK_SECONDS * static_cast<double>(sr))) + 98304);
    const int64_t spectral = stems * c14_cell_count(window) * 60;
    const int64_t estimate = (2 * stems + 4) * array + spectral;
    const int64_t held = std::max((2 * stems + (mix_held ? 1 : 0)) * array, resident_bytes());
    return std::max<int64_t>(0, estimate - held);
}

int64_t report_minimum_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr,
                              const StreamedBandMasks& M, int64_t nfft) {
    const BandInverse inverse(nfft);
    const LeakSizes sizes(M, inverse, frames, report_window(sr));
    const PartBytes p = part_bytes(sizes, inverse, nfft, frames, static_cast<std::size_t>(channels), stems > 1,
                                   stems > 1, resolve_workers(0, nfft));
    return p.fixed + p.slot + p.spectra + p.row_scratch + p.leak_set;
}

int64_t report_most_memory(int64_t stems, int64_t channels, int64_t frames, int64_t sr, const StreamedBandMasks& M,
                           int64_t nfft) {
    const BandInverse inverse(nfft);
    const LeakSizes sizes(M, inverse, frames, report_window(sr));
    const int workers = resolve_workers(0, nfft);
    const PartBytes p = part_bytes(sizes, inverse, nfft, frames, static_cast<std::size_t>(channels), stems > 1,
                                   stems > 1, workers);
    return plan_leak(p, workers, std::numeric_limits<int64_t>::max()).bytes;
}

std::string report_line(const std::string& name, double relative, const std::optional<std::string>& resembling,
                        double best) {
    std::string line = "  " + pad_right(name, 14) + " foreign " + pad_left(format_fixed(relative, 1), 6) + " dB   ";
    if (resembling) line += "resembles " + *resembling + " (" + format_fixed(best, 2) + ")";
    if (relative > -20.0) line += "  <-- check this";
    return line;
}

Matrix<double> contamination_leak(MatrixView<const double> stem, MatrixView<const double> tap, int64_t sr,
                                  const StreamedBandMasks& M, int64_t nfft, int workers) {
    const int64_t n = static_cast<int64_t>(stem.cols);
    if (tap.rows != stem.rows || tap.cols != stem.cols) throw ValueError("tap is not shaped like the stem");
    if (nfft < 1 || nfft < n) throw ValueError("transform length does not cover the stem");
    if (static_cast<int64_t>(M.frequencies().size()) != nfft / 2 + 1)
        throw ValueError("band masks were built for another transform length");
    Matrix<double> leak(stem.rows, stem.cols);
    const int count = resolve_workers(workers, nfft);
    std::unique_ptr<ThreadPool> pool;
    if (count > 1) pool = std::make_unique<ThreadPool>(static_cast<std::size_t>(count), "varnel-report");
    LeakEngine engine(M, sr, nfft, n, stem.rows, 1, /*together=*/true, /*envelopes=*/false, count,
                      std::numeric_limits<int64_t>::max(), pool.get());
    const std::vector<LeakEngine::Input> inputs{{stem, tap}};
    engine.run(inputs, [&](std::size_t, std::size_t, MatrixView<const double> rows) {
        std::copy(rows.data, rows.data + rows.rows * rows.cols, leak.data());
    });
    return leak;
}

// The report's work and results. With a pool, a coordinator task of its own
// drives the leak engine from construction on; without one, print() does.
struct ContaminationReport::State {
    const StemMap& est;
    const StemViewMap& taps;
    std::vector<std::string> names;
    int64_t sr, nfft, n;
    std::size_t stems, channels;
    int workers;
    int64_t env_window;
    std::vector<double> relative;
    std::vector<SeriesStats> leak_stats, tap_stats;
    std::unique_ptr<std::once_flag[]> tap_stats_once;
    std::vector<std::optional<double>> coefficient;
    // Single stem: the sums of the squares of its leak rows.
    std::vector<double> row_sums;
    std::unique_ptr<LeakEngine> engine;
    std::unique_ptr<ThreadPool> pool;  // workers and the coordinator; joined before the engine goes
    Task<void> coordinator;
    bool printed = false;

    State(const StemMap& e, const StemViewMap& t, const std::vector<std::string>& nm, int64_t rate,
          const StreamedBandMasks& M, int64_t length, int64_t frames, int w, int64_t memory)
        : est(e), taps(t), names(nm), sr(rate), nfft(length), n(frames) {
        stems = names.size();
        channels = stems ? est.find(names[0])->rows() : 0;
        workers = resolve_workers(w, nfft);
        env_window = envelope_window(sr);
        relative.assign(stems, 0.0);
        leak_stats.resize(stems);
        tap_stats.resize(stems);
        tap_stats_once.reset(new std::once_flag[stems]);
        coefficient.resize(stems * stems);
        row_sums.assign(channels, 0.0);
        if (memory < 0)
            memory = report_memory_allowance(static_cast<int64_t>(stems), static_cast<int64_t>(channels), n, sr);
        if (workers > 1) pool = std::make_unique<ThreadPool>(static_cast<std::size_t>(workers) + 1, "varnel-report");
        const bool several = stems > 1;
        engine = std::make_unique<LeakEngine>(M, sr, nfft, n, channels, stems, several, several, workers, memory,
                                              pool.get());
    }

    ~State() {
        // Stop early unless the work is done; the pool then joins.
        if (engine) engine->stop();
        if (coordinator.valid()) coordinator.wait();
    }

    MatrixView<const double> stem_view(std::size_t s) const { return est.find(names[s])->view(); }

    // The statistics of tap j's envelope, worked out once, by whoever asks first.
    const SeriesStats& tap_stats_of(std::size_t j) {
        std::call_once(tap_stats_once[j], [&] {
            std::vector<double> buffer(static_cast<std::size_t>(kAnchorEvery));
            tap_stats[j] = series_stats(envelope_pieces(tap_view(j), env_window, buffer.data()),
                                        static_cast<std::size_t>(n));
        });
        return tap_stats[j];
    }
    MatrixView<const double> tap_view(std::size_t s) const { return *taps.find(names[s]); }

    // Every leak, its level and its envelope's correlation with every other tap.
    void compute() {
        std::vector<LeakEngine::Input> inputs;
        for (std::size_t s = 0; s < stems; ++s) inputs.push_back({stem_view(s), tap_view(s)});
        const std::size_t frames = static_cast<std::size_t>(n);
        // The tap envelopes' statistics, streamed, while the first leak is worked out.
        if (stems > 1)
            for (std::size_t j = 0; j < stems; ++j) engine->side([this, j] { tap_stats_of(j); });
        engine->run(inputs, [this, frames](std::size_t s, std::size_t c, MatrixView<const double> leak) {
            if (stems == 1) {
                // One row at a time; the level from the rows' sums.
                row_sums[c] = sum_of_squares(leak.row(0));
                if (c + 1 == channels)
                    relative[s] = rms_level(sum_of_rows(), channels * frames) - levels(stem_view(s)).second;
                return;
            }
            relative[s] = levels(leak).second - levels(stem_view(s)).second;
            // The envelope, then its correlation with every other tap's
            // (streamed), here: one envelope per leak set at a time.
            std::vector<double> env(frames);
            mono_envelope(leak, env_window, 0, n, env.data());
            leak_stats[s] = series_stats(pieces_of(env.data(), frames), frames);
            std::vector<double> buffer(static_cast<std::size_t>(kAnchorEvery));
            for (std::size_t j = 0; j < stems; ++j) {
                if (names[j] == names[s]) continue;
                const SeriesStats& st = tap_stats_of(j);
                coefficient[s * stems + j] =
                    correlate(env.data(), leak_stats[s], envelope_pieces(tap_view(j), env_window, buffer.data()), st);
            }
        });
    }

    double sum_of_rows() const {
        double total = 0.0;
        for (double v : row_sums) total += v;
        return total;
    }

    void start() {
        if (pool) coordinator = pool->submit([this] { compute(); });
    }

    void print() {
        if (pool)
            coordinator.get();
        else
            compute();
        std::cout << "\n--- contamination report ---\n";
        std::cout << "how much of each stem is not its own source, and what it looks like\n\n";
        // One line per stem; the first strictly higher coefficient above 0
        // names the resembling tap.
        for (std::size_t s = 0; s < stems; ++s) {
            double best = 0.0;
            std::optional<std::string> resembling;
            for (std::size_t j = 0; j < stems; ++j) {
                if (names[j] == names[s]) continue;
                const auto& r = coefficient[s * stems + j];
                if (r && *r > best) {
                    best = *r;
                    resembling = names[j];
                }
            }
            std::cout << report_line(names[s], relative[s], resembling, best) << '\n';
        }
        std::cout << "\n  under -30 dB is clean, -20 to -30 is usually inaudible,\n";
        std::cout << "  above -20 dB you will probably hear it.\n";
    }
};

ContaminationReport::ContaminationReport(const StemMap& est, const StemViewMap& taps,
                                         const std::vector<std::string>& names, int64_t sr, const StreamedBandMasks& M,
                                         int64_t nfft, int64_t n, int workers, int64_t memory) {
    check_inputs(est, taps, names, M, nfft, n);
    state_ = std::make_unique<State>(est, taps, names, sr, M, nfft, n, workers, memory);
    state_->start();
}

ContaminationReport::~ContaminationReport() = default;

void ContaminationReport::print() {
    if (state_->printed) return;
    state_->printed = true;
    state_->print();
}

void report(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names, int64_t sr,
            const StreamedBandMasks& M, int64_t nfft, int64_t n, int workers) {
    ContaminationReport(est, taps, names, sr, M, nfft, n, workers).print();
}

}  // namespace varnel
