#include "gain/gain_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "c14/resources.h"
#include "core/arith.h"
#include "core/centred_window.h"
#include "core/errors.h"
#include "platform/thread_pool.h"

namespace varnel {

namespace {

constexpr double kQuietMeanSquare = 1e-14;  // -140 dBFS over the window
constexpr double kMinGain = 0.02;
constexpr double kMaxGain = 50.0;
constexpr std::size_t kBlock = 2048;  // frames per cache-resident block
// Longest window the mirrored average accepts; anything near it is far past
// any real signal length and only arises from absurd times.
constexpr int64_t kMaxWindow = int64_t{1} << 62;

// True when any value is NaN or infinite (all exponent bits set). Integer
// work, so the reduction vectorises.
bool any_non_finite(const double* x, std::size_t n) {
    uint64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        bad |= static_cast<uint64_t>(((bits >> 52) & 0x7ff) == 0x7ff);
    }
    return bad != 0;
}

// A compensated sum: a running window sum of millions of steps stays
// accurate to the last bits of the current window instead of drifting, so
// a silent stretch after a loud one reads as zero.
struct CompensatedSum {
    double s = 0.0;
    double c = 0.0;
    void add(double x) {
        double e;
        two_sum(s, x, s, e);
        c += e;
    }
    // Adds `in` and removes `out` in one step.
    void slide(double in, double out) {
        double d, de, e;
        two_sum(in, -out, d, de);
        two_sum(s, d, s, e);
        c += e + de;
    }
    double value() const { return s + c; }
};

// Centred moving means of K signals of n samples over a window of `length`
// (odd) samples, by compensated running sums (the reason this summation stays
// the gain model's own; see core/centred_window.h). Positions outside the signal mirror it about its ends with
// the end sample repeated, continuing with period 2n, so the window may be
// longer than the signal. `value(m)` gives the K values at signal index m;
// `emit(i, means)` receives the K means of output i.
template <std::size_t K, class Value, class Emit>
void mirrored_means(int64_t n, int64_t length, Value value, Emit emit) {
    using Lanes = std::array<double, K>;
    if (n <= 0) return;
    const int64_t period = 2 * n;
    const int64_t half = (length - 1) / 2;
    auto fold = [n](int64_t m) { return mirror_index(m, n); };

    std::array<CompensatedSum, K> sums{};
    // First window [-half, half]: whole periods of the extension, then the rest.
    const int64_t whole = length / period;
    const int64_t rest = length % period;
    if (whole > 0) {
        std::array<CompensatedSum, K> once{};
        for (int64_t m = 0; m < n; ++m) {
            Lanes v = value(m);
            for (std::size_t k = 0; k < K; ++k) once[k].add(v[k]);
        }
        const double scale = 2.0 * static_cast<double>(whole);
        for (std::size_t k = 0; k < K; ++k) {
            sums[k].s = once[k].s * scale;
            sums[k].c = once[k].c * scale;
        }
    }
    int64_t m = floor_mod(-half, period);
    for (int64_t j = 0; j < rest; ++j) {
        Lanes v = value(fold(m));
        for (std::size_t k = 0; k < K; ++k) sums[k].add(v[k]);
        if (++m == period) m = 0;
    }
    const double count = static_cast<double>(length);
    Lanes means;
    for (std::size_t k = 0; k < K; ++k) means[k] = sums[k].value() / count;
    emit(0, means);

    // Slide: position i + half enters, position i - half - 1 leaves.
    int64_t m_in = floor_mod(half + 1, period);
    int64_t m_out = floor_mod(-half, period);
    for (int64_t i = 1; i < n; ++i) {
        Lanes vin = value(fold(m_in));
        Lanes vout = value(fold(m_out));
        for (std::size_t k = 0; k < K; ++k) {
            sums[k].slide(vin[k], vout[k]);
            means[k] = sums[k].value() / count;
        }
        emit(i, means);
        if (++m_in == period) m_in = 0;
        if (++m_out == period) m_out = 0;
    }
}

void check_window(int64_t length) {
    if (length < 1 || length % 2 == 0) throw ValueError("moving-average window must be odd and positive");
}

// Smooths g into out (both n samples, distinct); sw == 0 copies.
void smooth_into(const double* g, double* out, int64_t n, int64_t sw) {
    if (sw == 0) {
        std::copy(g, g + n, out);
        return;
    }
    check_window(sw);
    mirrored_means<1>(
        n, sw, [g](int64_t m) { return std::array<double, 1>{g[m]}; },
        [out](int64_t i, const std::array<double, 1>& v) { out[i] = v[0]; });
}

// The clipped least-squares gain of one channel into `raw` (n samples).
void raw_gain_into(const double* bm, const double* bt, double* raw, int64_t n, int64_t gw) {
    check_window(gw);
    mirrored_means<2>(
        n, gw, [bm, bt](int64_t m) { return std::array<double, 2>{bm[m] * bt[m], bt[m] * bt[m]}; },
        [raw](int64_t i, const std::array<double, 2>& v) {
            const double num = v[0];
            const double den = v[1];
            const double g = den > kQuietMeanSquare ? num / std::max(den, kQuietMeanSquare) : 1.0;
            raw[i] = std::clamp(g, kMinGain, kMaxGain);
        });
}

}  // namespace

int64_t gain_window_samples(int64_t sr, double ms) {
    const double q = static_cast<double>(sr) * ms / 1000.0;
    if (std::isnan(q)) throw ValueError("gain window time must be a number");
    if (q >= static_cast<double>(kMaxWindow)) throw ValueError("gain window time is too long");
    return odd_window_length(q);  // 3 also for times at or below 0
}

std::vector<double> finish_gain(std::vector<double> g, int64_t sw) {
    if (sw == 0) return g;
    std::vector<double> out(g.size());
    smooth_into(g.data(), out.data(), static_cast<int64_t>(g.size()), sw);
    return out;
}

std::vector<double> ls_gain(std::span<const double> bm, std::span<const double> bt, int64_t gw, int64_t sw) {
    if (bm.size() != bt.size()) throw ValueError("mix and tap sum must have the same length");
    std::vector<double> raw(bm.size());
    raw_gain_into(bm.data(), bt.data(), raw.data(), static_cast<int64_t>(bm.size()), gw);
    return finish_gain(std::move(raw), sw);
}

namespace {

// Runs fn(i) for i < count on the pool (or here without one), waits for all,
// then raises the failure of the lowest i that failed.
template <class Fn>
void for_each_index(ThreadPool* pool, std::size_t count, const Fn& fn) {
    if (!pool) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    std::vector<Task<void>> tasks;
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tasks.push_back(pool->submit([&fn, i] { fn(i); }));
    std::exception_ptr first;
    for (auto& t : tasks) {
        try {
            t.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Frames of one piece of the element-wise work.
constexpr std::size_t kPiece = std::size_t{1} << 16;

const char* const kTapMismatch = "single-band taps must match the finite full mix";

// The model's element-wise work split into pieces of frames of every
// channel, run on a pool (or here without one). Every value is formed
// exactly as one thread would form it: sums run over the taps in order for
// each frame, and each channel's gain curve is one sequence of running sums.
struct Pieces {
    ThreadPool* pool;
    std::size_t channels, frames, count;  // count: pieces per channel

    // fn(channel, first frame, frames) for every piece; true when any call
    // returned true.
    template <class Fn>
    bool any(const Fn& fn) const {
        std::vector<char> hit(channels * count, 0);
        for_each_index(pool, channels * count, [&](std::size_t i) {
            const std::size_t b0 = (i % count) * kPiece;
            hit[i] = fn(i / count, b0, std::min(kPiece, frames - b0));
        });
        return std::find(hit.begin(), hit.end(), 1) != hit.end();
    }
};

// The tap sum (taps added in order) and, beside it, the raw gain's pages,
// taken side by side before one thread per channel writes them. ValueError
// for a tap that is not finite.
void sum_taps(const Pieces& work, const StemMap& taps, double* tap_sum, double* raw) {
    const bool bad = work.any([&](std::size_t ch, std::size_t b0, std::size_t len) {
        double* s = tap_sum + ch * work.frames + b0;
        std::fill(s, s + len, 0.0);
        bool taps_bad = false;
        for (const auto& [name, tap] : taps) {
            const double* t = tap.row(ch).data() + b0;
            taps_bad |= any_non_finite(t, len);
            for (std::size_t j = 0; j < len; ++j) s[j] += t[j];
        }
        std::fill(raw + ch * work.frames + b0, raw + ch * work.frames + b0 + len, 0.0);
        return taps_bad;
    });
    if (bad) throw ValueError(kTapMismatch);
}

// Each model stem is its tap times G, and model_sum their sum in tap order;
// true when the sum is not finite somewhere.
bool fill_models(const Pieces& work, const StemMap& taps, const AudioBuffer& gain, std::vector<AudioBuffer>& models,
                 AudioBuffer& model_sum) {
    return work.any([&](std::size_t ch, std::size_t b0, std::size_t len) {
        const double* g = gain.row(ch).data() + b0;
        double* sum = model_sum.row(ch).data() + b0;
        for (std::size_t c0 = 0; c0 < len; c0 += kBlock) {
            const std::size_t clen = std::min(kBlock, len - c0);
            double* s = sum + c0;
            std::fill(s, s + clen, 0.0);
            for (std::size_t k = 0; k < taps.size(); ++k) {
                const double* t = taps[k].second.row(ch).data() + b0 + c0;
                double* m = models[k].row(ch).data() + b0 + c0;
                const double* gb = g + c0;
                for (std::size_t j = 0; j < clen; ++j) {
                    const double v = t[j] * gb[j];
                    m[j] = v;
                    s[j] += v;
                }
            }
        }
        return any_non_finite(sum, len);
    });
}

}  // namespace

GainModelResult shared_single_band_model(const AudioBuffer& mix, const StemMap& taps, int64_t sr,
                                         double gain_window_ms, double gain_smooth_ms) {
    const std::size_t channels = mix.rows();
    const std::size_t frames = mix.cols();
    if (frames == 0 || taps.empty()) throw ValueError("single-band model needs channels, samples and taps");

    // A pool of its own, as many threads as logical CPUs.
    const std::size_t pieces = (frames + kPiece - 1) / kPiece;
    const std::size_t cpus = static_cast<std::size_t>(std::max<int64_t>(1, probe_logical_cpus()));
    const std::size_t threads = std::min(cpus, std::max(channels * pieces, taps.size() + 2));
    std::optional<ThreadPool> pool;
    if (threads > 1) pool.emplace(threads, "varnel-gain");
    const Pieces work{pool ? &*pool : nullptr, channels, frames, pieces};

    if (work.any([&](std::size_t ch, std::size_t b0, std::size_t len) {
            return any_non_finite(mix.row(ch).data() + b0, len);
        }))
        throw FloatingPointError("non-finite single-band mix");
    for (const auto& [name, tap] : taps)
        if (tap.rows() != channels || tap.cols() != frames) throw ValueError(kTapMismatch);

    const int64_t gw = gain_window_samples(sr, gain_window_ms);
    const int64_t sw = gain_smooth_ms > 0 ? gain_window_samples(sr, gain_smooth_ms) : 0;
    check_window(gw);
    if (sw != 0) check_window(sw);

    // A non-finite tap is reported before any result is handed out, so
    // checking it piece by piece changes nothing visible.
    // Every element of these is written before it is read.
    Matrix<double> tap_sum(channels, frames, Uninitialized{});
    Matrix<double> raw(channels, frames, Uninitialized{});
    AudioBuffer gain(channels, frames, Uninitialized{});
    sum_taps(work, taps, tap_sum.data(), raw.data());

    // Each channel's gain row on a thread of its own.
    for_each_index(work.pool, channels, [&](std::size_t ch) {
        double* r = raw.row(ch).data();
        raw_gain_into(mix.row(ch).data(), tap_sum.row(ch).data(), r, static_cast<int64_t>(frames), gw);
        smooth_into(r, gain.row(ch).data(), static_cast<int64_t>(frames), sw);
    });
    tap_sum = Matrix<double>();
    raw = Matrix<double>();

    // The model stems and their sum, filled piece by piece (their pages taken
    // side by side as the pieces first write them).
    GainModelResult result;
    std::vector<AudioBuffer> models(taps.size());
    for (auto& model : models) model = AudioBuffer(channels, frames, Uninitialized{});
    result.model_sum = AudioBuffer(channels, frames, Uninitialized{});
    if (fill_models(work, taps, gain, models, result.model_sum))
        throw FloatingPointError("non-finite single-band model");
    for (std::size_t k = 0; k < taps.size(); ++k) result.models.set(taps[k].first, std::move(models[k]));
    result.gain = std::move(gain);
    return result;
}

}  // namespace varnel
