#include "report/series_stats.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "c14/kernel.h"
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

namespace {

// Frames of the envelope worked out per block (its values stay in cache).
constexpr int64_t kEnvelopeBlock = 2048;
static_assert(kAnchorEvery % kEnvelopeBlock == 0);

// The squares of the channel mean of `count` frames of x (C rows `stride`
// apart, from frame 0 of the pointer on): each mean summed over the
// channels in order from 0.0, then divided by C; a channel at a time.
VARNEL_KERNEL void mono_squares(const double* x, std::size_t stride, std::size_t channels, std::size_t count,
                                double* __restrict out) {
    const double c = static_cast<double>(channels);
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.0;
    for (std::size_t k = 0; k < channels; ++k) {
        const double* __restrict row = x + k * stride;
        for (std::size_t i = 0; i < count; ++i) out[i] += row[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double m = out[i] / c;
        out[i] = m * m;
    }
}

// The envelope from running window sums: the square root of their mean,
// never below 0 (written out: std::max is not inlined into kernels).
VARNEL_KERNEL void envelope_values(const double* __restrict sums, double length, std::size_t count,
                                   double* __restrict out) {
    for (std::size_t i = 0; i < count; ++i) {
        const double mean = sums[i] / length;
        out[i] = std::sqrt(mean < 0.0 ? 0.0 : mean);
    }
}

// The mono squares of frames [f0, f0 + count) of x, mirrored at its ends.
void mirrored_mono_squares(MatrixView<const double> x, int64_t f0, std::size_t count, double* out) {
    const int64_t n = static_cast<int64_t>(x.cols);
    const int64_t f1 = f0 + static_cast<int64_t>(count);
    if (f0 >= 0 && f1 <= n) {
        mono_squares(x.data + f0, x.stride, x.rows, count, out);
        return;
    }
    for (int64_t f = f0; f < f1; ++f) {
        const int64_t j = mirror_index(f, n);
        mono_squares(x.data + j, x.stride, x.rows, 1, out + (f - f0));
    }
}

}  // namespace

// As mirrored_window_sums<1> of the mono squares would give it, block by
// block: the squares entering and leaving the window worked out in vectors,
// their differences added up one by one, then the envelope in vectors.
void mono_envelope(MatrixView<const double> x, int64_t L, int64_t i0, int64_t i1, double* out) {
    const int64_t n = static_cast<int64_t>(x.cols);
    if (n <= 0 || i0 >= i1) return;
    const int64_t h = (L - 1) / 2;
    const double length = static_cast<double>(L);
    alignas(64) double lead[kEnvelopeBlock], trail[kEnvelopeBlock];
    double s = 0.0;
    for (int64_t b0 = i0; b0 < i1; b0 += kEnvelopeBlock) {
        const int64_t b1 = std::min(i1, (b0 / kEnvelopeBlock + 1) * kEnvelopeBlock);
        const std::size_t count = static_cast<std::size_t>(b1 - b0);
        // The first frame of the range and every multiple of kAnchorEvery
        // sum their whole window afresh.
        std::size_t first = 0;
        if (b0 == i0 || b0 % kAnchorEvery == 0) {
            s = 0.0;
            for (int64_t j = b0 - h; j <= b0 + h; ++j) {
                double v;
                mirrored_mono_squares(x, j, 1, &v);
                s += v;
            }
            lead[0] = s;
            first = 1;
        }
        if (first < count) {
            const std::size_t rest = count - first;
            const int64_t f = b0 + static_cast<int64_t>(first);
            mirrored_mono_squares(x, f + h, rest, lead + first);
            mirrored_mono_squares(x, f - h - 1, rest, trail + first);
            for (std::size_t i = first; i < count; ++i) {
                s += lead[i] - trail[i];
                lead[i] = s;
            }
        }
        envelope_values(lead, length, count, out + (b0 - i0));
    }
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
