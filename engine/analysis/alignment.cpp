#include "analysis/alignment.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "analysis/lag_search.h"
#include "c14/resources.h"
#include "platform/thread_pool.h"

namespace varnel {
namespace {

constexpr int64_t kSmallestLag = 2;  // a lag is applied only above this magnitude
constexpr int64_t kMaxMeasuringThreads = 4;

// Channel average, one value per frame.
void channel_mean(const AudioBuffer& a, AlignedVector<double>& mono) {
    if (a.rows() == 0) {
        mono.assign(a.cols(), 0.0);
        return;
    }
    // One pass: per frame, the channels added to 0.0 in order, then divided.
    mono.resize(a.cols());
    const double rows = static_cast<double>(a.rows());
    constexpr std::size_t kStretch = 4096;
    for (std::size_t t0 = 0; t0 < mono.size(); t0 += kStretch) {
        const std::size_t t1 = std::min(mono.size(), t0 + kStretch);
        std::fill(mono.begin() + static_cast<std::ptrdiff_t>(t0), mono.begin() + static_cast<std::ptrdiff_t>(t1), 0.0);
        for (std::size_t c = 0; c < a.rows(); ++c) {
            const double* row = a.row(c).data();
            for (std::size_t t = t0; t < t1; ++t) mono[t] += row[t];
        }
        for (std::size_t t = t0; t < t1; ++t) mono[t] /= rows;
    }
}

// The task of the measuring pool: the tap's lag against the mix's mono signal.
// It runs only on the pool's threads; their buffers are reused from one tap to
// the next and released when the pool's threads end.
int64_t propose_lag(const AlignedVector<double>& mono, const AudioBuffer& tap, int64_t sr) {
    thread_local AlignedVector<double> tap_mono;
    thread_local LagScratch scratch;
    channel_mean(tap, tap_mono);
    return find_lag(mono, tap_mono, sr, 200.0, scratch);
}

// A tap is included in the energy test when it has the mix's length and either
// the mix's channel count or one channel (which then counts on every channel).
bool fits_mix(const AudioBuffer& tap, const AudioBuffer& mix) {
    return tap.cols() == mix.cols() && (tap.rows() == mix.rows() || tap.rows() == 1);
}

std::span<const double> tap_row(const AudioBuffer& tap, std::size_t channel) {
    return tap.row(tap.rows() == 1 ? 0 : channel);
}

// Calls f(t, delta) for every frame t of one row, delta being the row shifted
// by `lag` frames minus the row itself.
template <class F>
void for_each_delta(std::span<const double> x, int64_t lag, F&& f) {
    const int64_t n = static_cast<int64_t>(x.size());
    const double* p = x.data();
    if (lag >= n || -lag >= n) {
        for (int64_t t = 0; t < n; ++t) f(t, -p[t]);
    } else if (lag > 0) {
        for (int64_t t = 0; t < lag; ++t) f(t, -p[t]);
        for (int64_t t = lag; t < n; ++t) f(t, p[t - lag] - p[t]);
    } else {
        const int64_t s = -lag;
        for (int64_t t = 0; t < n - s; ++t) f(t, p[t + s] - p[t]);
        for (int64_t t = n - s; t < n; ++t) f(t, -p[t]);
    }
}

}  // namespace

AudioBuffer align_tap(AudioBuffer a, int64_t lag) {
    if (lag == 0) return a;
    const int64_t n = static_cast<int64_t>(a.cols());
    for (std::size_t c = 0; c < a.rows(); ++c) {
        double* row = a.row(c).data();
        if (lag >= n || -lag >= n) {
            std::fill(row, row + n, 0.0);
        } else if (lag > 0) {
            std::memmove(row + lag, row, sizeof(double) * static_cast<std::size_t>(n - lag));
            std::fill(row, row + lag, 0.0);
        } else {
            const int64_t s = -lag;
            std::memmove(row, row + s, sizeof(double) * static_cast<std::size_t>(n - s));
            std::fill(row + (n - s), row + n, 0.0);
        }
    }
    return a;
}

LagMap apply_lag_proposals(const AudioBuffer& mix, StemMap& taps,
                           const std::vector<std::pair<std::string, int64_t>>& proposals) {
    LagMap applied;
    bool any = false;
    for (auto& [name, lag] : proposals) any = any || std::llabs(lag) > kSmallestLag;
    if (!any) return applied;

    const std::size_t channels = mix.rows();
    const std::size_t frames = mix.cols();

    // D = mix - sum of the taps, summed in map order; E = sum of D^2.
    AudioBuffer D(channels, frames, 0.0);
    for (auto& [name, tap] : taps) {
        if (!fits_mix(tap, mix)) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            auto src = tap_row(tap, c);
            auto dst = D.row(c);
            for (std::size_t t = 0; t < frames; ++t) dst[t] += src[t];
        }
    }
    double E = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        auto m = mix.row(c);
        auto d = D.row(c);
        for (std::size_t t = 0; t < frames; ++t) {
            d[t] = m[t] - d[t];
            E += d[t] * d[t];
        }
    }

    for (auto& [name, lag] : proposals) {
        if (std::llabs(lag) <= kSmallestLag) continue;
        AudioBuffer* tap = taps.find(name);
        if (tap == nullptr || !fits_mix(*tap, mix)) continue;

        // ||D - delta||^2 = E - 2<D, delta> + ||delta||^2, without forming D - delta.
        double cross = 0.0;
        double own = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
            const double* d = D.row(c).data();
            for_each_delta(tap_row(*tap, c), lag, [&](int64_t t, double delta) {
                cross += d[t] * delta;
                own += delta * delta;
            });
        }
        const double trial = E - 2.0 * cross + own;
        if (trial >= E) continue;

        for (std::size_t c = 0; c < channels; ++c) {
            double* d = D.row(c).data();
            for_each_delta(tap_row(*tap, c), lag, [&](int64_t t, double delta) { d[t] -= delta; });
        }
        E = std::max(trial, 0.0);
        // The map owns its arrays, so the entry is shifted in its own storage.
        *tap = align_tap(std::move(*tap), lag);
        applied.set(name, lag);
    }
    return applied;
}

LagMap align_taps_to_mix(const AudioBuffer& mix, StemMap& taps, int64_t sr) {
    if (taps.empty()) return {};
    AlignedVector<double> mono;
    channel_mean(mix, mono);

    const int64_t cpus = std::max<int64_t>(1, probe_logical_cpus());
    const int64_t threads =
        std::max<int64_t>(1, std::min({cpus / 2, static_cast<int64_t>(taps.size()), kMaxMeasuringThreads}));

    std::vector<std::pair<std::string, int64_t>> proposals;
    proposals.reserve(taps.size());
    {
        // Nothing writes the taps or the mono signal while the pool runs. A
        // failing task is raised from get(); the pool then cancels what has not
        // started and joins the rest while unwinding, before any tap changes.
        ThreadPool pool(static_cast<std::size_t>(threads), "varnel-alignment");
        std::vector<Task<int64_t>> tasks;
        tasks.reserve(taps.size());
        for (const auto& item : taps) {
            const AudioBuffer* tap = &item.second;
            tasks.push_back(pool.submit([&mono, tap, sr] { return propose_lag(mono, *tap, sr); }));
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) proposals.emplace_back(taps[i].first, tasks[i].get());
        pool.shutdown();
    }
    return apply_lag_proposals(mix, taps, proposals);
}

std::string alignment_json_line(const std::string& name, int64_t lag) {
    // Non-ASCII characters stay as they are; invalid UTF-8 becomes U+FFFD.
    const std::string quoted =
        nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "alignment-json: {\"name\": " + quoted + ", \"lag\": " + std::to_string(lag) + "}";
}

}  // namespace varnel
