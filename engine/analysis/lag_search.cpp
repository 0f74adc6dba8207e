/*
 * Measures how many samples later the content of one mono signal occurs in another, and reports 0
 * unless the evidence is consistent. find_lag cuts the pair into two to four windows, takes a vote
 * from _find_lag_window on each one loud enough, then measures the whole pair and keeps that
 * result only if enough votes agree. Each measurement correlates one loud stretch through the FFT
 * and leaves the choice of lag to _lag_of_peak. The measurements of one find_lag call overwrite
 * the same LagScratch in turn, so two threads must not share one.
 */
#include "analysis/lag_search.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "analysis/mean_square.h"
#include "core/arith.h"
#include "platform/fft.h"

namespace varnel {
namespace {

constexpr int64_t kShortestStretch = 1024;
constexpr double kSilence = 1e-8;
constexpr double kPeakMargin = 1.02;
constexpr int64_t kMaxWindows = 4;
constexpr double kSilentTapFloor = 1e-30;
// Windows of b whose mean square is below this share of the loudest window's (40 dB down) cast no
// vote.
constexpr double kQuietRatio = 1e-4;

int64_t next_pow2_at_least(int64_t v) {
    int64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

double mean_square(std::span<const double> x) {
    const auto n = static_cast<int64_t>(x.size());
    return n == 0 ? 0.0 : analysis_detail::dot(x.data(), x.data(), n) / static_cast<double>(n);
}

}  // namespace

int64_t _lag_of_peak(std::span<const double> corr, int64_t L, int64_t valid) {
    const int64_t N = static_cast<int64_t>(corr.size());
    auto magnitude = [&](int64_t k) -> double {
        // At these lags the two stretches no longer overlap. The test also keeps N + k from
        // falling below index 0 when L exceeds N.
        if (k >= valid || -k >= valid) return 0.0;
        return std::fabs(corr[static_cast<std::size_t>(k >= 0 ? k : N + k)]);
    };
    int64_t best = -L;
    double best_value = magnitude(-L);
    for (int64_t k = -L + 1; k <= L; ++k) {
        double v = magnitude(k);
        if (v > best_value) {
            best_value = v;
            best = k;
        }
    }
    // An all-zero correlation also ends here, with best still at -L, because 0 <= 0 holds. With
    // 100 at lag 0, a peak of 102 is refused and one of 103 accepted.
    if (best_value <= kPeakMargin * magnitude(0)) return 0;
    return best;
}

void LagScratch::reserve(std::size_t N) {
    // Grows only, and drops the old contents when it does, so data must be loaded after reserving.
    if (N <= capacity) return;
    real = fft::allocate<double>(N);
    A = fft::allocate<std::complex<double>>(N / 2 + 1);
    B = fft::allocate<std::complex<double>>(N / 2 + 1);
    capacity = N;
}

int64_t _find_lag_window(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr,
                         double max_ms) {
    LagScratch scratch;
    return _find_lag_window(a_mono, b_mono, sr, max_ms, scratch);
}

int64_t _find_lag_window(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr, double max_ms,
                         LagScratch& scratch) {
    int64_t L = static_cast<int64_t>(static_cast<double>(sr) * max_ms / 1000.0);
    if (L <= 0) return 0;
    const int64_t n = static_cast<int64_t>(std::min(a_mono.size(), b_mono.size()));
    const int64_t w = std::min(n, 10 * sr);
    if (w < kShortestStretch) return 0;

    // Loudest point of b: centred half-second mean square over the whole signal.
    const int64_t W = std::max<int64_t>(sr / 2, 3);
    const double* bp = b_mono.data();
    auto loudness = analysis_detail::centred_mean_squares([bp](int64_t i) { return bp[i]; }, n, W);
    int64_t p = 0;
    double loudest = loudness.next();
    for (int64_t i = 1; i < n; ++i) {
        const double e = loudness.next();
        if (e > loudest) {
            loudest = e;
            p = i;
        }
    }
    // Centred on p but kept inside the signal: with n = 1000000, w = 480000 and p = 900000, the
    // start 660000 is pulled back to 520000.
    const int64_t start = std::max<int64_t>(0, std::min(p - w / 2, n - w));
    auto a = a_mono.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(w));
    auto b = b_mono.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(w));

    bool audible = false;
    // The negated comparison lets a NaN count as audible.
    for (double v : b)
        if (!(std::fabs(v) <= kSilence)) {
            audible = true;
            break;
        }
    if (!audible) return 0;

    // Zero-padded to N >= 2w so the circular correlation never wraps.
    const int64_t N = next_pow2_at_least(2 * w);
    const std::size_t bins = static_cast<std::size_t>(N / 2 + 1);
    scratch.reserve(static_cast<std::size_t>(N));
    double* real = scratch.real.get();
    std::complex<double>* A = scratch.A.get();
    std::complex<double>* B = scratch.B.get();
    auto load = [&](std::span<const double> s) {
        std::memcpy(real, s.data(), sizeof(double) * s.size());
        // The buffer is reused and may still hold the previous inverse transform, so the padding
        // has to be cleared on every load.
        std::fill(real + w, real + N, 0.0);
    };
    load(a);
    fft::r2c(static_cast<std::size_t>(N), real, A);
    load(b);
    fft::r2c(static_cast<std::size_t>(N), real, B);
    for (std::size_t k = 0; k < bins; ++k) {
        const double ar = A[k].real(), ai = A[k].imag();
        const double br = B[k].real(), bi = B[k].imag();
        // A times the conjugate of B: its inverse transform at k is the sum of a[t + k] * b[t].
        // Conjugating A instead would flip the sign of the lag.
        A[k] = {ar * br + ai * bi, ai * br - ar * bi};
    }
    fft::c2r(static_cast<std::size_t>(N), A, real);
    // N is a power of two, so this scaling is exact. Only lags -L .. L are
    // read, so only they are scaled.
    const double scale = 1.0 / static_cast<double>(N);
    // Once L reaches half of N the two partial ranges below would overlap and scale some values
    // twice, so the whole buffer is scaled in one pass.
    if (2 * L + 1 >= N) {
        for (int64_t i = 0; i < N; ++i) real[i] *= scale;
    } else {
        for (int64_t i = 0; i <= L; ++i) real[i] *= scale;
        for (int64_t i = N - L; i < N; ++i) real[i] *= scale;
    }

    return _lag_of_peak(std::span<const double>(real, static_cast<std::size_t>(N)), L, w);
}

int64_t find_lag(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr, double max_ms) {
    LagScratch scratch;
    return find_lag(a_mono, b_mono, sr, max_ms, scratch);
}

int64_t find_lag(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr, double max_ms,
                 LagScratch& scratch) {
    const int64_t n = static_cast<int64_t>(std::min(a_mono.size(), b_mono.size()));
    const int64_t win = std::max<int64_t>(5 * sr, kShortestStretch);
    // At 48000 Hz a window lasts at least 5 s: 12 s of signal gives k = 2, and less than 10 s
    // returns 0.
    const int64_t k = std::min(n / win, kMaxWindows);
    if (k < 2) return 0;
    // The whole-signal measurement needs the longest transform; the votes reuse it.
    scratch.reserve(static_cast<std::size_t>(next_pow2_at_least(2 * std::min(n, 10 * sr))));

    std::vector<int64_t> bounds(static_cast<std::size_t>(k + 1));
    const double step = static_cast<double>(n) / static_cast<double>(k);
    for (int64_t i = 0; i < k; ++i) bounds[i] = static_cast<int64_t>(round_half_even(static_cast<double>(i) * step));
    bounds[k] = n;

    auto window = [&](std::span<const double> s, int64_t i) {
        return s.subspan(static_cast<std::size_t>(bounds[i]), static_cast<std::size_t>(bounds[i + 1] - bounds[i]));
    };
    std::vector<double> loudness(static_cast<std::size_t>(k));
    for (int64_t i = 0; i < k; ++i) loudness[i] = mean_square(window(b_mono, i));
    const double peak = *std::max_element(loudness.begin(), loudness.end());
    if (peak <= kSilentTapFloor) return 0;

    std::vector<int64_t> votes;
    for (int64_t i = 0; i < k; ++i) {
        if (loudness[i] < kQuietRatio * peak) continue;
        votes.push_back(_find_lag_window(window(a_mono, i), window(b_mono, i), sr, max_ms, scratch));
    }
    const int64_t V = static_cast<int64_t>(votes.size());
    if (V < 2) return 0;

    const auto whole = static_cast<std::size_t>(n);
    const int64_t candidate = _find_lag_window(a_mono.first(whole), b_mono.first(whole), sr, max_ms, scratch);
    if (std::llabs(candidate) <= 2) return 0;

    // 12 samples at 48000 Hz; at 8000 Hz and below the floor of 2 applies.
    const int64_t tolerance =
        std::max<int64_t>(static_cast<int64_t>(round_half_even(static_cast<double>(sr) * 2.5e-4)), 2);
    int64_t agree = 0;
    for (int64_t v : votes)
        if (std::llabs(v - candidate) <= tolerance) ++agree;
    // A strict majority and at least two votes: V = 2 or 3 needs 2, V = 4 needs 3. A window that
    // found no clear lag still counts in V with its 0.
    return agree >= std::max<int64_t>(2, V / 2 + 1) ? candidate : 0;
}

}  // namespace varnel
