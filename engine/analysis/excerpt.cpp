#include "analysis/excerpt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "analysis/mean_square.h"
#include "core/arith.h"
#include "core/errors.h"
#include "platform/fft.h"

namespace varnel {
namespace {

constexpr int64_t kHop = 128;
constexpr int64_t kFrame = 2048;
constexpr int64_t kBins = kFrame / 2 + 1;
constexpr int64_t kBlock = 1024;
constexpr int64_t kFewestFlux = 8;
constexpr double kFastestBpm = 200.0;
constexpr double kSlowestBpm = 60.0;
constexpr double kCurvatureFloor = 1e-20;
constexpr double kTempoAgreement = 0.04;
constexpr int kQuarters = 4;
constexpr int64_t kBeatsPerBar = 4;
constexpr std::array<int64_t, 4> kBarCounts{2, 4, 8, 16};
constexpr double kLengthAllowance = 1.25;
constexpr double kStartingBest = -1e30;

int64_t to_whole(double v) { return static_cast<int64_t>(v); }
int64_t rounded(double v) { return to_whole(round_half_even(v)); }

// The mix averaged over its channels, read one frame at a time so no mono copy
// of a long mix is kept.
class MonoMix {
public:
    explicit MonoMix(const AudioBuffer& mix) : channels_(static_cast<double>(mix.rows())) {
        for (std::size_t c = 0; c < mix.rows(); ++c) rows_.push_back(mix.row(c).data());
    }
    double operator()(int64_t i) const {
        double sum = 0.0;
        for (const double* r : rows_) sum += r[i];
        return sum / channels_;
    }

private:
    std::vector<const double*> rows_;
    double channels_;
};

// Symmetric Hann window of one analysis frame; both ends are exactly 0.
const std::array<double, kFrame>& hann_window() {
    static const std::array<double, kFrame> w = [] {
        std::array<double, kFrame> v{};
        for (int64_t j = 0; j < kFrame; ++j)
            v[j] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / double(kFrame - 1));
        return v;
    }();
    return w;
}

using analysis_detail::dot;

// Autocorrelation of x at lags k0 .. k1 (all below x.size()), in a vector
// indexed by lag; the lags outside that range are left at 0 and never read.
std::vector<double> autocorrelation(std::span<const double> x, int64_t k0, int64_t k1) {
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<double> ac(static_cast<std::size_t>(k1 + 1), 0.0);
    for (int64_t k = std::max<int64_t>(k0, 0); k <= k1; ++k) ac[k] = dot(x.data() + k, x.data(), n - k);
    return ac;
}

// min(n, floor(target x sr)), safe for a target too long to count in frames.
int64_t fallback_length(int64_t n, double target, double rate) {
    const double wanted = std::floor(target * rate);
    return !(wanted < static_cast<double>(n)) ? n : std::max<int64_t>(0, to_whole(wanted));
}

double positive_rise(std::span<const double> before, std::span<const double> after) {
    double s = 0.0;
    for (std::size_t k = 0; k < before.size(); ++k) {
        double d = after[k] - before[k];
        s += d > 0.0 ? d : 0.0;
    }
    return s;
}

// Spectral flux of the mono signal over F analysis frames: F - 1 values. The
// magnitudes are formed one block of 1024 frames at a time, the last row of a
// block carried to join it to the next.
std::vector<double> spectral_flux(const MonoMix& m, int64_t F) {
    const auto& w = hann_window();
    std::vector<double> flux(static_cast<std::size_t>(F - 1));
    auto frame = fft::allocate<double>(kFrame);
    auto spectrum = fft::allocate<std::complex<double>>(kBins);
    Matrix<double> mags(static_cast<std::size_t>(std::min(kBlock, F)), kBins);
    std::vector<double> carried(kBins);
    std::vector<double> samples;  // the mono samples a block's frames cover
    for (int64_t a = 0; a < F; a += kBlock) {
        const int64_t rows = std::min(a + kBlock, F) - a;
        const int64_t first = a * kHop;
        samples.resize(static_cast<std::size_t>((rows - 1) * kHop + kFrame));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = m(first + static_cast<int64_t>(i));
        for (int64_t r = 0; r < rows; ++r) {
            const double* src = samples.data() + r * kHop;
            for (int64_t j = 0; j < kFrame; ++j) frame[j] = src[j] * w[j];
            fft::r2c(kFrame, frame.get(), spectrum.get());
            auto row = mags.row(static_cast<std::size_t>(r));
            for (int64_t k = 0; k < kBins; ++k) {
                const double re = spectrum[k].real(), im = spectrum[k].imag();
                row[k] = std::sqrt(re * re + im * im);
            }
        }
        if (a > 0) flux[a - 1] = positive_rise(carried, mags.row(0));
        for (int64_t r = 0; r + 1 < rows; ++r)
            flux[a + r] = positive_rise(mags.row(static_cast<std::size_t>(r)), mags.row(static_cast<std::size_t>(r + 1)));
        auto last = mags.row(static_cast<std::size_t>(rows - 1));
        std::copy(last.begin(), last.end(), carried.begin());
    }
    return flux;
}

// True when a sample among the first `count` mono samples is not finite.
bool has_non_finite_sample(const MonoMix& m, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(m(i))) return true;
    return false;
}

// Envelope: the flux less its mean.
void subtract_mean(std::vector<double>& e) {
    double mean = 0.0;
    for (double v : e) mean += v;
    mean /= static_cast<double>(e.size());
    for (double& v : e) v -= mean;
}

// Confidence: the share of the envelope's quarters whose own period agrees
// with the tempo's lag L, its half or its double; 0 when none is measured.
double tempo_confidence(std::span<const double> e, int64_t lo, int64_t hi, double L) {
    const int64_t q = static_cast<int64_t>(e.size()) / kQuarters;
    int measured = 0;
    int agreeing = 0;
    for (int i = 0; i < kQuarters; ++i) {
        auto seg = e.subspan(static_cast<std::size_t>(i * q), static_cast<std::size_t>(q));
        std::optional<double> p = period_of(seg, lo, hi);
        if (!p) continue;
        ++measured;
        const double ratios[] = {*p / L, (2.0 * *p) / L, *p / (2.0 * L)};
        if (std::any_of(std::begin(ratios), std::end(ratios),
                        [](double r) { return std::fabs(r - 1.0) < kTempoAgreement; }))
            ++agreeing;
    }
    return measured > 0 ? static_cast<double>(agreeing) / measured : 0.0;
}

// Beat phase on the whole-lag grid of P frames; first of equal scores wins.
int64_t beat_phase(std::span<const double> e, int64_t P) {
    const int64_t N = static_cast<int64_t>(e.size());
    int64_t phase = 0;
    double best = kStartingBest;
    for (int64_t phi = 0; phi < P; ++phi) {
        double score = 0.0;
        for (int64_t i = phi; i < N; i += P) score += e[i];
        if (score > best) {
            best = score;
            phase = phi;
        }
    }
    return phase;
}

// Downbeat on the refined lag L: which beat of four, counted from the beat
// phase, carries the most onset; first of equal scores wins.
int64_t downbeat(std::span<const double> e, int64_t phase, double L) {
    const int64_t N = static_cast<int64_t>(e.size());
    const int64_t B = std::max<int64_t>(1, to_whole(std::ceil(static_cast<double>(N) / L)));
    int64_t best_beat = 0;
    double best = kStartingBest;
    for (int64_t d = 0; d < kBeatsPerBar; ++d) {
        double score = 0.0;
        int64_t kept = 0;
        for (int64_t k = 0; k < B; ++k) {
            const int64_t pos = rounded(static_cast<double>(phase) + L * static_cast<double>(d + kBeatsPerBar * k));
            if (pos >= N) break;
            score += e[pos];
            ++kept;
        }
        if (kept == 0) continue;
        if (score > best) {
            best = score;
            best_beat = d;
        }
    }
    return best_beat;
}

// The bar count whose length is nearest to the target among those that fit
// in `allowed` seconds (the smaller on a tie), or 0 when none fits.
int64_t nearest_bar_count(double bar_sec, double allowed, double target) {
    int64_t bars = 0;
    double nearest = 0.0;
    for (int64_t b : kBarCounts) {
        const double length = static_cast<double>(b) * bar_sec;
        if (!(length <= allowed)) continue;
        const double distance = std::fabs(length - target);
        if (bars == 0 || distance < nearest) {
            bars = b;
            nearest = distance;
        }
    }
    return bars;
}

// The first start of the loudest stretch of `len` frames (len < n): window
// sums C[s + len] - C[s] of the running sums C of the energy curve, a centred
// mean square over W frames. C[s] and C[s + len] come from two identical
// trackers len positions apart, which gives the same values as a stored array
// of n + 1 sums.
int64_t loudest_start(const MonoMix& mono, int64_t n, int64_t len, int64_t W) {
    auto leading = analysis_detail::centred_mean_squares(mono, n, W);
    auto trailing = analysis_detail::centred_mean_squares(mono, n, W);
    double c_lead = 0.0;   // C[s + len]
    double c_trail = 0.0;  // C[s]
    for (int64_t i = 0; i < len; ++i) c_lead += leading.next();
    int64_t s_star = 0;
    double loudest = c_lead - c_trail;
    for (int64_t s = 1; s <= n - len; ++s) {
        c_lead += leading.next();
        c_trail += trailing.next();
        const double v = c_lead - c_trail;
        if (v > loudest) {
            loudest = v;
            s_star = s;
        }
    }
    return s_star;
}

}  // namespace

double refined_period(std::span<const double> ac_values, int64_t low, int64_t high) {
    int64_t p = low;
    for (int64_t k = low + 1; k < high; ++k)
        if (ac_values[k] > ac_values[p]) p = k;
    const double y0 = ac_values[p - 1], y1 = ac_values[p], y2 = ac_values[p + 1];
    const double d = y0 - 2.0 * y1 + y2;
    double correction = 0.0;
    if (!(std::fabs(d) < kCurvatureFloor)) {
        correction = 0.5 * (y0 - y2) / d;
        if (correction < -0.5) correction = -0.5;
        if (correction > 0.5) correction = 0.5;
    }
    return static_cast<double>(p) + correction;
}

std::optional<double> period_of(std::span<const double> seg, int64_t lo, int64_t hi) {
    if (static_cast<int64_t>(seg.size()) < 4 * hi) return std::nullopt;
    return refined_period(autocorrelation(seg, lo - 1, hi), lo, hi);
}

int64_t _snap_to_bar_line(int64_t s_star, int64_t sr, double t0, double bar_sec, double length_s, int64_t n) {
    const double rate = static_cast<double>(sr);
    double t = static_cast<double>(s_star) / rate;
    const double k = round_half_even((t - t0) / bar_sec);
    t = t0 + k * bar_sec;
    t = std::min(std::max(0.0, t), std::max(0.0, static_cast<double>(n) / rate - length_s));
    return rounded(t * rate);
}

ExcerptSuggestion _place_excerpt(const AudioBuffer& mix, int64_t sr, double target, double bpm, double t0,
                                 double confidence) {
    const int64_t n = static_cast<int64_t>(mix.cols());
    const double rate = static_cast<double>(sr);

    // Bar count: the fitting candidate nearest to the target.
    const double bar_sec = (double(kBeatsPerBar) * 60.0) / bpm;
    const double allowed = std::min(kLengthAllowance * target, static_cast<double>(n) / rate);
    const int64_t bars = nearest_bar_count(bar_sec, allowed, target);
    if (bars == 0) return {0, fallback_length(n, target, rate), bpm, 0, confidence};

    // Placement: the loudest stretch of the excerpt's length, on a bar line.
    const double length_s = static_cast<double>(bars) * bar_sec;
    const int64_t len = to_whole(std::floor(length_s * rate));
    if (len >= n) return {0, n, bpm, bars, confidence};
    const int64_t W = std::max<int64_t>(to_whole(std::floor(0.25 * rate)), 3);
    const int64_t s_star = loudest_start(MonoMix(mix), n, len, W);
    const int64_t start = _snap_to_bar_line(s_star, sr, t0, bar_sec, length_s, n);
    return {start, rounded(length_s * rate), bpm, bars, confidence};
}

ExcerptSuggestion suggest_excerpt(const AudioBuffer& mix, int64_t sr, double target) {
    const int64_t n = static_cast<int64_t>(mix.cols());
    const double rate = static_cast<double>(sr);

    const ExcerptSuggestion short_mix{0, fallback_length(n, target, rate), 0.0, 0, 0.0};

    // A mix under 2048 frames (only below 512 Hz) has no whole analysis frame.
    if (n < 4 * sr || n < kFrame || mix.rows() == 0) return short_mix;

    const MonoMix m(mix);

    const int64_t F = std::max<int64_t>(1, 1 + floor_div(n - kFrame, kHop));
    const int64_t N = F - 1;  // flux values, and envelope frames
    if (N < kFewestFlux) return short_mix;

    // A non-finite sample in the analysed frames leaves no measurable tempo.
    const bool non_finite = has_non_finite_sample(m, kHop * (F - 1) + kFrame);
    std::vector<double> e;
    if (!non_finite) {
        e = spectral_flux(m, F);
        if (*std::max_element(e.begin(), e.end()) <= 0.0) return short_mix;
    }

    const double fps = rate / double(kHop);
    const int64_t lo = std::max<int64_t>(1, rounded((fps * 60.0) / kFastestBpm));
    const int64_t hi = std::min<int64_t>(N - 1, rounded((fps * 60.0) / kSlowestBpm));
    if (hi <= lo) return short_mix;
    if (non_finite)
        throw ValueError("the mix holds a sample that is not a finite number; no tempo can be measured");
    subtract_mean(e);

    // Tempo.
    const double L = refined_period(autocorrelation(e, lo - 1, hi), lo, hi);
    if (!std::isfinite(L))
        throw ValueError("the mix's onset envelope is not finite; no tempo can be measured");
    const int64_t P = std::max<int64_t>(1, rounded(L));
    const double bpm = (60.0 * fps) / L;

    const double confidence = tempo_confidence(e, lo, hi, L);
    const int64_t phase = beat_phase(e, P);
    const int64_t first_downbeat = downbeat(e, phase, L);
    const double t0 = ((static_cast<double>(phase) + L * static_cast<double>(first_downbeat)) * double(kHop)) / rate;

    return _place_excerpt(mix, sr, target, bpm, t0, confidence);
}

}  // namespace varnel
