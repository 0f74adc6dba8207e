#include "output/report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <tuple>

#include "c14/resources.h"
#include "core/arith.h"
#include "core/errors.h"
#include "gain/levels.h"
#include "output/band_fft.h"
#include "platform/fft.h"
#include "platform/format.h"
#include "platform/thread_pool.h"

namespace varnel {

namespace {

using cd = std::complex<double>;

// A running window sum is recomputed from scratch this often, so rounding
// does not drift over minutes of audio and a silent stretch sums to exactly 0.
constexpr int64_t kAnchorEvery = int64_t{1} << 16;

// The index a position outside 0 .. n-1 reads when the signal is mirrored
// about its ends including the edge sample (period 2n).
inline int64_t mirror(int64_t j, int64_t n) {
    const int64_t p = 2 * n;
    j = floor_mod(j, p);
    return j < n ? j : p - 1 - j;
}

// Sums of K quantities value(j) over the centred window of odd length L around
// every i in 0 .. n-1, mirrored at the ends; emit(i, sums). Running sums, one
// step per sample, re-anchored every kAnchorEvery samples.
template <std::size_t K, class Value, class Emit>
void mirrored_window_sums(int64_t n, int64_t L, Value&& value, Emit&& emit) {
    if (n <= 0) return;
    using Acc = std::array<double, K>;
    const int64_t h = (L - 1) / 2;
    auto full = [&](int64_t i) {
        Acc s{};
        const bool inside = i - h >= 0 && i + h < n;
        for (int64_t j = i - h; j <= i + h; ++j) {
            const Acc v = value(inside ? j : mirror(j, n));
            for (std::size_t k = 0; k < K; ++k) s[k] += v[k];
        }
        return s;
    };
    Acc s = full(0);
    emit(int64_t{0}, s);
    for (int64_t i = 1; i < n; ++i) {
        if (i % kAnchorEvery == 0) {
            s = full(i);
        } else {
            const int64_t lead = i + h;
            const int64_t trail = i - h - 1;
            const Acc add = value(lead < n ? lead : mirror(lead, n));
            const Acc sub = value(trail >= 0 ? trail : mirror(trail, n));
            for (std::size_t k = 0; k < K; ++k) s[k] += add[k] - sub[k];
        }
        emit(i, s);
    }
}

int64_t odd_window(int64_t sr, double seconds) {
    int64_t w = static_cast<int64_t>(static_cast<double>(sr) * seconds);
    w |= 1;
    return std::max<int64_t>(w, 3);
}

// Envelope of the channel mean of `x` (C x n): the square root of the moving
// average of its square over L frames.
void mono_envelope(MatrixView<const double> x, int64_t L, double* out) {
    const int64_t n = static_cast<int64_t>(x.cols);
    const std::size_t channels = x.rows;
    const double length = static_cast<double>(L);
    const double count = static_cast<double>(channels);
    mirrored_window_sums<1>(
        n, L,
        [&](int64_t j) {
            double m = 0.0;
            for (std::size_t c = 0; c < channels; ++c) m += x.data[c * x.stride + j];
            m /= count;
            return std::array<double, 1>{m * m};
        },
        [&](int64_t i, const std::array<double, 1>& s) { out[i] = std::sqrt(std::max(s[0] / length, 0.0)); });
}

// Sum in blocks, for a rounding error that grows slowly with the length.
double block_sum(const double* x, std::size_t n) {
    constexpr std::size_t kBlock = 1024;
    double total = 0.0;
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t e = std::min(n, b + kBlock);
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += x[i];
        total += s;
    }
    return total;
}

// What the correlation needs of one sequence, computed once.
struct SeriesStats {
    double mean = 0.0;
    double sum_sq_dev = 0.0;
    bool constant = true;  // also for an empty sequence
};

SeriesStats series_stats(const double* x, std::size_t n) {
    SeriesStats st;
    if (n == 0) return st;
    for (std::size_t i = 1; i < n; ++i)
        if (x[i] != x[0]) {
            st.constant = false;
            break;
        }
    st.mean = block_sum(x, n) / static_cast<double>(n);
    double total = 0.0;
    constexpr std::size_t kBlock = 1024;
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t e = std::min(n, b + kBlock);
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) {
            const double d = x[i] - st.mean;
            s += d * d;
        }
        total += s;
    }
    st.sum_sq_dev = total;
    return st;
}

std::optional<double> correlate(const double* x, const SeriesStats& sx, const double* y, const SeriesStats& sy,
                                std::size_t n) {
    if (sx.constant || sy.constant) return std::nullopt;
    double total = 0.0;
    constexpr std::size_t kBlock = 1024;
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t e = std::min(n, b + kBlock);
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += (x[i] - sx.mean) * (y[i] - sy.mean);
        total += s;
    }
    const double r = total / (std::sqrt(sx.sum_sq_dev) * std::sqrt(sy.sum_sq_dev));
    if (!std::isfinite(r)) return std::nullopt;
    return std::clamp(r, -1.0, 1.0);
}

// The masked spectrum over the mask's support [lo, hi): spectrum times mask.
void apply_mask(const cd* spectrum, const double* mask, std::size_t lo, std::size_t hi, cd* out) {
    const double* s = reinterpret_cast<const double*>(spectrum);
    double* o = reinterpret_cast<double*>(out);
    for (std::size_t j = lo; j < hi; ++j) {
        const double m = mask[j - lo];
        o[2 * j] = s[2 * j] * m;
        o[2 * j + 1] = s[2 * j + 1] * m;
    }
}

// Zeroes the bins of a spectrum outside [lo, hi), where the mask is 0.
void clear_outside(cd* spectrum, std::size_t bins, std::size_t lo, std::size_t hi) {
    if (lo > 0) std::memset(static_cast<void*>(spectrum), 0, lo * sizeof(cd));
    if (hi < bins) std::memset(static_cast<void*>(spectrum + hi), 0, (bins - hi) * sizeof(cd));
}

// Buffers of one band in flight. A narrow band (span > 0) has its masked
// stem and tap spectra packed at the start of Q, at 0 and at span, with the
// band transform's workspace after them. A wide one has them in P and Q at
// their own bins. Either way the band of the stem comes back in R, the band
// of the tap in P, and the band's leak a - gain * b is added to the leak row.
struct BandSlot {
    fft::Buffer<cd> P;
    fft::Buffer<cd> Q;
    fft::Buffer<double> R;
    std::size_t lo = 0, hi = 0;  // the band's support: only these bins of P and Q are written
    std::size_t span = 0;        // the band transform's small length, or 0 for full-length inverses
};

// Frames per block of the gain pass: the block's window sums stay in cache,
// and the block length divides kAnchorEvery, so re-anchoring falls on a
// block start.
constexpr int64_t kGainBlock = 2048;
static_assert(kAnchorEvery % kGainBlock == 0);

// Hands a leak row from one band to the next: the number of leading frames
// of the row that a band has added its leak to. A band adds to a stretch of
// the row only once the band before it has, so each frame takes the bands in
// band order whichever worker runs them.
using RowProgress = std::atomic<int64_t>;
constexpr int64_t kRowReleased = INT64_MAX;

// Marks a band's progress as released when the band is left, also by an
// exception, so the bands after it never wait for it in vain.
struct ReleaseRow {
    RowProgress* done;
    ~ReleaseRow() {
        if (!done) return;
        done->store(kRowReleased, std::memory_order_release);
        done->notify_all();
    }
};

// row[i] += a[i] - gain[i] * b[i] for i < n, with gain the least-squares fit
// of b onto a over the centred window of L frames (mirrored at the ends),
// clipped to 0 .. 50. a and b are unscaled inverse transforms of length nfft;
// every value is scaled by 1 / nfft as it is read (the same product every
// time). With `before`, a block of the row is added to only once `before`
// has passed it; `done` then reports the block.
//
// One pass in blocks: the window sums' steps (lead product minus trail
// product) for a block first, with no index folding away from the ends,
// then the running sums and the leak of the block. The running sums take the
// steps in frame order and restart from a full window sum every kAnchorEvery
// frames, exactly as mirrored_window_sums does.
void band_gain_leak(const double* a, const double* b, int64_t nfft, int64_t n, int64_t L, double* row,
                    const RowProgress* before, RowProgress* done) {
    if (n <= 0) return;
    const double scale = 1.0 / static_cast<double>(nfft);
    const double inv_l = 1.0 / static_cast<double>(L);
    const int64_t h = (L - 1) / 2;
    auto full = [&](int64_t i, double& s0, double& s1) {
        s0 = 0.0;
        s1 = 0.0;
        for (int64_t j = i - h; j <= i + h; ++j) {
            const int64_t m = j >= 0 && j < n ? j : mirror(j, n);
            const double aj = a[m] * scale, bj = b[m] * scale;
            s0 += aj * bj;
            s1 += bj * bj;
        }
    };
    // Frames whose lead and trail both fall inside 0 .. n-1.
    const int64_t inner_lo = h + 1;
    const int64_t inner_hi = n - h;
    alignas(64) double step0[kGainBlock];
    alignas(64) double step1[kGainBlock];
    double s0 = 0.0, s1 = 0.0;
    for (int64_t i0 = 0; i0 < n; i0 += kGainBlock) {
        const int64_t i1 = std::min(n, i0 + kGainBlock);
        int64_t first = i0;
        if (i0 % kAnchorEvery == 0) {
            full(i0, s0, s1);
            first = i0 + 1;
        }
        const int64_t lo = std::clamp(inner_lo, first, i1);
        const int64_t hi = std::clamp(inner_hi, lo, i1);
        auto edge_steps = [&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) {
                const int64_t lead = i + h;
                const int64_t trail = i - h - 1;
                const int64_t lj = lead < n ? lead : mirror(lead, n);
                const int64_t tj = trail >= 0 ? trail : mirror(trail, n);
                const double al = a[lj] * scale, bl = b[lj] * scale;
                const double at = a[tj] * scale, bt = b[tj] * scale;
                step0[i - i0] = al * bl - at * bt;
                step1[i - i0] = bl * bl - bt * bt;
            }
        };
        edge_steps(first, lo);
        for (int64_t i = lo; i < hi; ++i) {
            const double al = a[i + h] * scale, bl = b[i + h] * scale;
            const double at = a[i - h - 1] * scale, bt = b[i - h - 1] * scale;
            step0[i - i0] = al * bl - at * bt;
            step1[i - i0] = bl * bl - bt * bt;
        }
        edge_steps(hi, i1);
        if (first > i0) {
            step0[0] = s0;
            step1[0] = s1;
        }
        for (int64_t i = first; i < i1; ++i) {
            s0 += step0[i - i0];
            s1 += step1[i - i0];
            step0[i - i0] = s0;
            step1[i - i0] = s1;
        }
        if (before) {
            for (int64_t seen = before->load(std::memory_order_acquire); seen < i1;
                 seen = before->load(std::memory_order_acquire))
                before->wait(seen, std::memory_order_acquire);
        }
        for (int64_t i = i0; i < i1; ++i) {
            const double num = step0[i - i0] * inv_l;
            const double den = step1[i - i0] * inv_l;
            const double gain = den > 1e-14 ? std::clamp(num / den, 0.0, 50.0) : 0.0;
            const double leak = a[i] * scale - gain * (b[i] * scale);
            row[i] += leak;
        }
        if (done) {
            done->store(i1, std::memory_order_release);
            done->notify_all();
        }
    }
}

// The leak of one band: both inverse transforms, the local least-squares
// gain of b onto a over the report window, and a - gain * b added to `row`
// after the band before it (see band_gain_leak).
void band_leak(BandSlot& slot, const BandInverse& inverse, int64_t nfft, int64_t n, int64_t L, double* row,
               const RowProgress* before, RowProgress* done) {
    const ReleaseRow release{done};
    const std::size_t len = static_cast<std::size_t>(nfft);
    const std::size_t bins = len / 2 + 1;
    double* a = slot.R.get();
    double* b = reinterpret_cast<double*>(slot.P.get());
    if (slot.span > 0) {
        cd* packed = slot.Q.get();
        inverse.pair(packed, packed + slot.span, slot.lo, slot.hi, slot.span, n, a, b, packed + 2 * slot.span);
    } else {
        clear_outside(slot.P.get(), bins, slot.lo, slot.hi);
        clear_outside(slot.Q.get(), bins, slot.lo, slot.hi);
        fft::c2r(len, slot.P.get(), a);
        fft::c2r(len, slot.Q.get(), b);
    }
    band_gain_leak(a, b, nfft, n, L, row, before, done);
}

// One-sided spectrum of n samples followed by zeros up to nfft, using `scratch`
// (nfft values) for the padded input.
void forward(std::span<const double> samples, int64_t nfft, double* scratch, cd* out) {
    const std::size_t n = samples.size();
    std::memcpy(scratch, samples.data(), n * sizeof(double));
    std::memset(scratch + n, 0, (static_cast<std::size_t>(nfft) - n) * sizeof(double));
    fft::r2c(static_cast<std::size_t>(nfft), scratch, out);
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

constexpr int64_t kMaxReportWorkers = 8;

}  // namespace

int64_t report_window(int64_t sr) { return odd_window(sr, 0.05); }
int64_t envelope_window(int64_t sr) { return odd_window(sr, 0.02); }

void mirrored_moving_average(std::span<const double> x, int64_t length, std::span<double> out) {
    const double l = static_cast<double>(length);
    mirrored_window_sums<1>(
        static_cast<int64_t>(x.size()), length, [&](int64_t j) { return std::array<double, 1>{x[j]}; },
        [&](int64_t i, const std::array<double, 1>& s) { out[i] = s[0] / l; });
}

std::optional<double> pearson(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = std::min(x.size(), y.size());
    return correlate(x.data(), series_stats(x.data(), n), y.data(), series_stats(y.data(), n), n);
}

int report_worker_count(int64_t nfft) {
    const int64_t bins = nfft / 2 + 1;
    const int64_t per_slot = std::max<int64_t>(1, 2 * bins * static_cast<int64_t>(sizeof(cd)) +
                                                      nfft * static_cast<int64_t>(sizeof(double)));
    const int64_t by_memory = probe_installed_memory() / 8 / per_slot;
    const int64_t cpus = probe_logical_cpus();
    return static_cast<int>(std::clamp<int64_t>(std::min({cpus, by_memory, kMaxReportWorkers}), 1, kMaxReportWorkers));
}

namespace {

// Works out the leak of one stem after another, reusing its transform
// buffers and its pool. Each band of a stem channel is worked out on its own
// slot; the leak row takes the bands' contributions strictly in band order,
// so the sums are the same for any number of workers.
class LeakEngine {
public:
    LeakEngine(const StreamedBandMasks& M, int64_t sr, int64_t nfft, int64_t n, int workers)
        : M_(M), nfft_(nfft), n_(n), gain_window_(report_window(sr)), inverse_(nfft) {
        const std::size_t bins = static_cast<std::size_t>(nfft / 2 + 1);
        const std::size_t count = static_cast<std::size_t>(std::max(1, workers > 0 ? workers : report_worker_count(nfft)));
        slots_.resize(count);
        for (auto& slot : slots_) {
            slot.P = fft::allocate<cd>(bins);
            slot.Q = fft::allocate<cd>(bins);
            slot.R = fft::allocate<double>(static_cast<std::size_t>(nfft));
        }
        E_ = fft::allocate<cd>(bins);
        T_ = fft::allocate<cd>(bins);
        if (count > 1) pool_ = std::make_unique<ThreadPool>(count, "varnel-report");
    }

    std::size_t workers() const { return slots_.size(); }
    ThreadPool* pool() const { return pool_.get(); }
    // Scratch of at least n values owned by worker `w` while no leak is being computed.
    double* scratch(std::size_t w) const { return slots_[w].R.get(); }

    // leak (C x n, overwritten) = the stem minus the band-wise fit of the tap.
    void compute(MatrixView<const double> stem, MatrixView<const double> tap, Matrix<double>& leak) {
        std::fill(leak.flat().begin(), leak.flat().end(), 0.0);
        for (std::size_t c = 0; c < stem.rows; ++c) {
            if (pool_) {
                auto fe = pool_->submit([&] { forward(stem.row(c), nfft_, slots_[0].R.get(), E_.get()); });
                forward(tap.row(c), nfft_, slots_[1].R.get(), T_.get());
                fe.get();
            } else {
                forward(stem.row(c), nfft_, slots_[0].R.get(), E_.get());
                forward(tap.row(c), nfft_, slots_[0].R.get(), T_.get());
            }
            channel_bands(leak.row(c).data());
        }
    }

private:
    void channel_bands(double* row) {
        const int64_t bands = static_cast<int64_t>(M_.size());
        std::deque<std::pair<std::size_t, Task<void>>> in_flight;
        std::vector<std::size_t> idle;
        for (std::size_t i = slots_.size(); i-- > 0;) idle.push_back(i);
        // Each band adds its leak to the row itself, after the band before it.
        const std::unique_ptr<RowProgress[]> progress(pool_ ? new RowProgress[static_cast<std::size_t>(bands)]() : nullptr);
        auto retire_oldest = [&] {
            auto [idx, task] = std::move(in_flight.front());
            in_flight.pop_front();
            task.get();
            idle.push_back(idx);
        };
        try {
            for (int64_t band = 0; band < bands; ++band) {
                if (idle.empty()) retire_oldest();
                const std::size_t idx = idle.back();
                idle.pop_back();
                BandSlot& slot = slots_[idx];
                // The one mask alive, over its support; its storage is reused.
                std::tie(slot.lo, slot.hi) = M_.normalized_support(band, mask_);
                slot.span = inverse_.span(slot.lo, slot.hi);
                if (slot.span > 0) {
                    inverse_.pack(E_.get(), mask_.data(), slot.lo, slot.hi, slot.Q.get());
                    inverse_.pack(T_.get(), mask_.data(), slot.lo, slot.hi, slot.Q.get() + slot.span);
                } else {
                    apply_mask(E_.get(), mask_.data(), slot.lo, slot.hi, slot.P.get());
                    apply_mask(T_.get(), mask_.data(), slot.lo, slot.hi, slot.Q.get());
                }
                if (pool_) {
                    const int64_t nfft = nfft_, n = n_, window = gain_window_;
                    const BandInverse& inverse = inverse_;
                    const RowProgress* before = band > 0 ? &progress[static_cast<std::size_t>(band - 1)] : nullptr;
                    RowProgress* done = &progress[static_cast<std::size_t>(band)];
                    in_flight.emplace_back(idx, pool_->submit([&slot, &inverse, nfft, n, window, row, before, done] {
                                               band_leak(slot, inverse, nfft, n, window, row, before, done);
                                           }));
                } else {
                    band_leak(slot, inverse_, nfft_, n_, gain_window_, row, nullptr, nullptr);
                    idle.push_back(idx);
                }
            }
            while (!in_flight.empty()) retire_oldest();
        } catch (...) {
            // Release every band not yet run, so none waits for one that never
            // comes, and let the bands still running finish before the row
            // and the progress go.
            if (progress) {
                for (int64_t band = 0; band < bands; ++band) {
                    progress[static_cast<std::size_t>(band)].store(kRowReleased, std::memory_order_release);
                    progress[static_cast<std::size_t>(band)].notify_all();
                }
            }
            for (auto& entry : in_flight) entry.second.wait();
            throw;
        }
    }

    const StreamedBandMasks& M_;
    int64_t nfft_;
    int64_t n_;
    int64_t gain_window_;
    BandInverse inverse_;
    std::vector<BandSlot> slots_;
    std::vector<double> mask_;
    fft::Buffer<cd> E_;
    fft::Buffer<cd> T_;
    std::unique_ptr<ThreadPool> pool_;  // last: joined before the buffers go
};

}  // namespace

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
    LeakEngine engine(M, sr, nfft, n, workers);
    engine.compute(stem, tap, leak);
    return leak;
}

void report(const StemMap& est, const StemViewMap& taps, const std::vector<std::string>& names, int64_t sr,
            const StreamedBandMasks& M, int64_t nfft, int64_t n, int workers) {
    check_inputs(est, taps, names, M, nfft, n);
    const std::size_t stems = names.size();
    const std::size_t frames = static_cast<std::size_t>(n);
    const std::size_t channels = stems ? est.find(names[0])->rows() : 0;
    const int64_t env_window = envelope_window(sr);

    std::cout << "\n--- contamination report ---\n";
    std::cout << "how much of each stem is not its own source, and what it looks like\n\n";

    LeakEngine engine(M, sr, nfft, n, workers);

    // First pass: the leak of every stem, kept as its relative level and the
    // envelope of its channel mean (all that the second pass reads of it).
    std::vector<double> relative(stems, 0.0);
    std::vector<std::vector<double>> leak_env(stems);
    std::vector<SeriesStats> leak_stats(stems);
    {
        Matrix<double> leak(channels, frames);
        for (std::size_t s = 0; s < stems; ++s) {
            const AudioBuffer& stem = *est.find(names[s]);
            engine.compute(stem.view(), *taps.find(names[s]), leak);
            relative[s] = levels(std::as_const(leak).view()).second - levels(stem.view()).second;
            leak_env[s].resize(frames);
            mono_envelope(std::as_const(leak).view(), env_window, leak_env[s].data());
            leak_stats[s] = series_stats(leak_env[s].data(), frames);
        }
    }

    // Every tap's envelope against every other stem's leak envelope; each tap
    // envelope is built once, on a worker's scratch buffer.
    std::vector<std::optional<double>> coefficient(stems * stems);
    const std::size_t workers_used = engine.workers();
    auto correlate_taps = [&](std::size_t w) {
        double* env = engine.scratch(w);
        for (std::size_t j = w; j < stems; j += workers_used) {
            mono_envelope(*taps.find(names[j]), env_window, env);
            const SeriesStats st = series_stats(env, frames);
            for (std::size_t s = 0; s < stems; ++s)
                if (s != j) coefficient[s * stems + j] = correlate(leak_env[s].data(), leak_stats[s], env, st, frames);
        }
    };
    if (ThreadPool* pool = engine.pool()) {
        std::vector<Task<void>> jobs;
        for (std::size_t w = 0; w < workers_used && w < stems; ++w)
            jobs.push_back(pool->submit([&, w] { correlate_taps(w); }));
        for (auto& job : jobs) job.get();
    } else {
        correlate_taps(0);
    }

    // Second pass: one line per stem; the first strictly higher coefficient
    // above 0 names the resembling tap.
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

}  // namespace varnel
