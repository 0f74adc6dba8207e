#include "report/series_stats.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/centred_window.h"
#include "report/series_stats_internal.h"

namespace varnel {

namespace {

// The windows' lengths in seconds.
constexpr double kGainWindowSeconds = 0.05;
constexpr double kEnvelopeWindowSeconds = 0.02;

// Blocks of the sums below, for a rounding error that grows slowly with the
// length; a stretch of kAnchorEvery frames holds whole blocks.
constexpr std::size_t kSumBlock = 1024;
static_assert(kAnchorEvery % kSumBlock == 0);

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

// Adds term(i) over [0, count) to `total` block by block: each block summed
// from 0.0 on its own, then added.
template <class Term>
void add_in_blocks(std::size_t count, double& total, Term&& term) {
    for (std::size_t b = 0; b < count; b += kSumBlock) {
        const std::size_t e = std::min(count, b + kSumBlock);
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += term(i);
        total += s;
    }
}

}  // namespace

int64_t report_window(int64_t sr) { return odd_window(sr, kGainWindowSeconds); }
int64_t envelope_window(int64_t sr) { return odd_window(sr, kEnvelopeWindowSeconds); }

void mirrored_moving_average(std::span<const double> x, int64_t length, std::span<double> out) {
    const double l = static_cast<double>(length);
    mirrored_window_sums<1>(
        static_cast<int64_t>(x.size()), length, 0, static_cast<int64_t>(x.size()),
        [&](int64_t j) { return std::array<double, 1>{x[j]}; },
        [&](int64_t i, const std::array<double, 1>& s) { out[i] = s[0] / l; });
}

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
        add_in_blocks(count, total, [&](std::size_t i) { return x[i]; });
    });
    st.mean = total / static_cast<double>(n);
    double dev = 0.0;
    pieces([&](const double* x, std::size_t count) {
        add_in_blocks(count, dev, [&](std::size_t i) {
            const double d = x[i] - st.mean;
            return d * d;
        });
    });
    st.sum_sq_dev = dev;
    return st;
}

Pieces pieces_of(const double* x, std::size_t n) {
    return [x, n](const std::function<void(const double*, std::size_t)>& feed) {
        for (std::size_t i = 0; i < n; i += static_cast<std::size_t>(kAnchorEvery))
            feed(x + i, std::min(n - i, static_cast<std::size_t>(kAnchorEvery)));
    };
}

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

std::optional<double> correlate(const double* x, const SeriesStats& sx, const Pieces& y, const SeriesStats& sy) {
    if (sx.constant || sy.constant) return std::nullopt;
    double total = 0.0;
    std::size_t at = 0;
    y([&](const double* yp, std::size_t count) {
        const double* xp = x + at;
        add_in_blocks(count, total, [&](std::size_t i) { return (xp[i] - sx.mean) * (yp[i] - sy.mean); });
        at += count;
    });
    const double r = total / (std::sqrt(sx.sum_sq_dev) * std::sqrt(sy.sum_sq_dev));
    if (!std::isfinite(r)) return std::nullopt;
    return std::clamp(r, -1.0, 1.0);
}

std::optional<double> pearson(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = std::min(x.size(), y.size());
    return correlate(x.data(), series_stats(pieces_of(x.data(), n), n), pieces_of(y.data(), n),
                     series_stats(pieces_of(y.data(), n), n));
}

}  // namespace varnel
