#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/excerpt.h"
#include "analysis/signals.h"
#include "core/errors.h"

using namespace varnel;
using namespace varnel::testing;

namespace {

struct Groove {
    double bpm = 120.0;
    int64_t sr = 44100;
    double seconds = 40.0;
    double offset = 0.25;  // time of the first downbeat, seconds
    int loud_from = -1;    // bars [loud_from, loud_to) played at double level
    int loud_to = -1;
};

// A drum groove: kick on every beat, crash with the kick on beat 1, snare on
// 2 and 4, closed hats on every eighth. Both channels carry the same signal.
AudioBuffer groove(const Groove& g) {
    const int64_t n = static_cast<int64_t>(g.seconds * g.sr);
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double beat = 60.0 / g.bpm;
    auto add = [&](double at, double seconds, double amplitude, double decay, auto&& shape) {
        const int64_t s0 = static_cast<int64_t>(std::llround(at * g.sr));
        const int64_t len = static_cast<int64_t>(seconds * g.sr);
        const int bar = static_cast<int>(std::floor((at - g.offset) / (4 * beat) + 1e-9));
        const double gain = (bar >= g.loud_from && bar < g.loud_to) ? 2.0 : 1.0;
        double prev = 0.0;
        for (int64_t i = 0; i < len && s0 + i < n; ++i) {
            if (s0 + i < 0) continue;
            const double t = static_cast<double>(i) / g.sr;
            x[s0 + i] += gain * amplitude * std::exp(-t / decay) * shape(t, prev);
        }
    };
    auto kick = [&](double t, double&) { return std::sin(2 * std::numbers::pi * (50.0 * t + 60.0 * (1 - std::exp(-t / 0.03)) * 0.03)); };
    auto hiss = [&](double, double& prev) {
        const double v = noise(rng);
        const double hp = v - prev;  // brighter than white
        prev = v;
        return hp;
    };
    for (int b = 0; g.offset + b * beat < g.seconds; ++b) {
        const double t = g.offset + b * beat;
        add(t, 0.3, 0.6, 0.08, kick);
        add(t, 0.05, 0.08, 0.01, hiss);  // beater click
        if (b % 4 == 0) add(t, 0.5, 0.4, 0.1, hiss);
        if (b % 4 == 1 || b % 4 == 3) add(t, 0.2, 0.1, 0.05, hiss);
        add(t, 0.05, 0.05, 0.015, hiss);
        add(t + beat / 2, 0.05, 0.05, 0.015, hiss);
    }
    if (g.offset > 0) {
        // A pickup beat before the first downbeat.
        add(g.offset - beat, 0.3, 0.6, 0.08, kick);
    }
    return stereo(x, x);
}

// Frames of the bar lines g.offset + k x bar.
double bar_distance_seconds(int64_t start, const Groove& g, int* bar = nullptr) {
    const double bar_sec = 240.0 / g.bpm;
    const double t = static_cast<double>(start) / g.sr;
    const double k = std::round((t - g.offset) / bar_sec);
    if (bar) *bar = static_cast<int>(k);
    return std::fabs(t - (g.offset + k * bar_sec));
}

}  // namespace

// Steady grooves: tempo within a few tenths, every quarter agreeing, the
// excerpt on a bar line, its length the chosen bars at the measured tempo.
TEST(SuggestExcerpt, MeasuresTempoOfGrooves) {
    for (double bpm : {90.0, 120.0, 128.0}) {
        for (int64_t sr : {int64_t{44100}, int64_t{48000}}) {
            Groove g{bpm, sr, 40.0, 0.25};
            ExcerptSuggestion s = suggest_excerpt(groove(g), sr, 11.0);
            SCOPED_TRACE(::testing::Message() << bpm << " bpm at " << sr << " Hz");
            EXPECT_NEAR(s.bpm, bpm, 0.3);
            EXPECT_EQ(s.confidence, 1.0);
            EXPECT_EQ(s.bars, 4);  // 8 bars would exceed 1.25 x 11 s at every tempo here
            EXPECT_EQ(s.length_samples, static_cast<int64_t>(std::nearbyint(4 * (240.0 / s.bpm) * sr)));
        }
    }
}

// The excerpt lands on the bar line that opens the loudest bars. The beat is a
// whole number of envelope frames here (172 x 128 samples at 44.1 kHz, about
// 120.2 bpm; 180 x 128 at 48 kHz, 125 bpm): the beat phase is searched on a
// grid of whole frames, which drifts off a tempo between them.
TEST(SuggestExcerpt, StartsOnTheBarLineOfTheLoudestStretch) {
    for (auto [sr, frames] : {std::pair<int64_t, int>{44100, 172}, std::pair<int64_t, int>{48000, 180}}) {
        const double bpm = 60.0 * sr / (128.0 * frames);
        Groove g{bpm, sr, 40.0, 0.4, 8, 12};
        ExcerptSuggestion s = suggest_excerpt(groove(g), sr, 8.0);
        EXPECT_NEAR(s.bpm, bpm, 0.1);
        EXPECT_EQ(s.bars, 4);
        int bar = -1;
        EXPECT_LT(bar_distance_seconds(s.start_sample, g, &bar), 0.06) << sr;
        EXPECT_EQ(bar, 8) << sr;
    }
}

// Mixes of 4 s to about 16 s have a tempo but quarters too short to rate it.
TEST(SuggestExcerpt, ShortMixesHaveNoConfidence) {
    for (double seconds : {4.0, 15.0}) {
        Groove g{120.0, 44100, seconds, 0.25};
        ExcerptSuggestion s = suggest_excerpt(groove(g), 44100, 30.0);
        EXPECT_NEAR(s.bpm, 120.0, 1.0) << seconds;
        EXPECT_EQ(s.confidence, 0.0) << seconds;
    }
}

TEST(SuggestExcerpt, ShortOrSilentMixesGiveTheShortMixResult) {
    const int64_t sr = 8000;
    struct Case {
        const char* what;
        AudioBuffer mix;
        double target;
        int64_t length;
    };
    const Case cases[] = {
        {"just under 4 s", groove({120.0, sr, 4.0 - 1.0 / sr}), 30.0, 4 * sr - 1},
        {"just under 4 s, short target", groove({120.0, sr, 4.0 - 1.0 / sr}), 2.5, 20000},
        {"target beyond counting", groove({120.0, sr, 3.0}), 1e300, 3 * sr},
        {"silent", AudioBuffer(2, 10 * sr, 0.0), 6.0, 6 * sr},
        {"silent, target past the end", AudioBuffer(2, 10 * sr, 0.0), 30.0, 10 * sr},
    };
    for (const auto& c : cases) {
        ExcerptSuggestion s = suggest_excerpt(c.mix, sr, c.target);
        EXPECT_EQ(s.start_sample, 0) << c.what;
        EXPECT_EQ(s.length_samples, c.length) << c.what;
        EXPECT_EQ(s.bpm, 0.0) << c.what;
        EXPECT_EQ(s.bars, 0) << c.what;
        EXPECT_EQ(s.confidence, 0.0) << c.what;
    }
}

// A non-finite sample inside the analysed frames fails; one in the tail that
// no analysis frame covers does not.
TEST(SuggestExcerpt, NonFiniteSamples) {
    const int64_t sr = 44100;
    AudioBuffer mix = groove({120.0, sr, 20.0, 0.25});
    const std::size_t n = mix.cols();
    ASSERT_NE((n - 2048) % 128, 0u);
    mix(1, n - 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NO_THROW(suggest_excerpt(mix, sr, 8.0));
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        AudioBuffer m = mix;
        m(0, 5000) = bad;
        EXPECT_THROW(suggest_excerpt(m, sr, 8.0), ValueError);
    }
}

// Bar count and placement for a known tempo: 120 bpm at 1000 Hz, bars of 2 s,
// a loud block at 20 .. 28 s of a 60 s mix.
TEST(PlaceExcerpt, BarCountsAndFallbacks) {
    const int64_t sr = 1000;
    auto mono = [&](int64_t n) {
        std::vector<double> x = white_noise(n, 8, 0.05);
        for (int64_t i = 20 * sr; i < std::min(n, 28 * sr); ++i) x[i] *= 20.0;
        AudioBuffer m(1, x.size());
        std::copy(x.begin(), x.end(), m.row(0).begin());
        return m;
    };
    struct Case {
        const char* what;
        int64_t n;
        double target;
        ExcerptSuggestion expected;  // start_sample < 0: not checked
    };
    const Case cases[] = {
        {"4 bars on the loud block, snapped to t0 + 10 bars", 60 * sr, 8.0, {20300, 8000, 120.0, 4, 0.75}},
        {"nearest bar count: 8 bars for 13 s", 60 * sr, 13.0, {-1, 16000, 120.0, 8, 0.75}},
        {"16 bars for 30 s", 60 * sr, 30.0, {-1, 32000, 120.0, 16, 0.75}},
        {"the mix length limits the bars", 6 * sr, 30.0, {-1, 4000, 120.0, 2, 0.75}},
        {"no bar count fits", 60 * sr, 1.0, {0, 1000, 120.0, 0, 0.75}},
        {"no bar count fits, target past the end", 3 * sr, 5.0, {0, 3000, 120.0, 0, 0.75}},
        {"the bars fill the whole mix", 8 * sr, 8.0, {0, 8000, 120.0, 4, 0.75}},
    };
    for (const auto& c : cases) {
        ExcerptSuggestion s = _place_excerpt(mono(c.n), sr, c.target, 120.0, 0.3, 0.75);
        if (c.expected.start_sample >= 0) {
            EXPECT_EQ(s.start_sample, c.expected.start_sample) << c.what;
        }
        EXPECT_EQ(s.length_samples, c.expected.length_samples) << c.what;
        EXPECT_EQ(s.bpm, c.expected.bpm) << c.what;
        EXPECT_EQ(s.bars, c.expected.bars) << c.what;
        EXPECT_EQ(s.confidence, c.expected.confidence) << c.what;
    }
}

TEST(SnapToBarLine, RoundsHalvesToEvenBarsAndClamps) {
    struct Case {
        int64_t s_star;
        double t0;
        double length_s;
        int64_t n;
        int64_t start;
    };
    // sr 1 Hz, bars of 2 s: the quotient (t - t0) / 2 picks the bar.
    const Case cases[] = {
        {5, 0.0, 1.0, 100, 4},   // 2.5 bars -> bar 2
        {7, 0.0, 1.0, 100, 8},   // 3.5 bars -> bar 4
        {0, 1.5, 1.0, 100, 0},   // bar -1 starts before the mix: clamped to 0
        {9, 0.0, 4.0, 10, 6},    // bar 4 would run past the end: n / sr - length
        {9, 0.0, 40.0, 10, 0},   // excerpt longer than the mix
    };
    for (const auto& c : cases)
        EXPECT_EQ(_snap_to_bar_line(c.s_star, 1, c.t0, 2.0, c.length_s, c.n), c.start) << c.s_star << " " << c.t0;
}

TEST(RefinedPeriod, ParabolaRefinementAndTies) {
    // Symmetric peak at 5: no correction; the first of two equal peaks wins.
    EXPECT_EQ(refined_period(std::vector<double>{0, 0, 0, 1, 2, 3, 2, 1, 3, 0}, 1, 9), 5.0);
    // Peak at 4 leaning toward 5: 0.5 (y0 - y2) / d = 0.5 (1 - 3) / (1 - 8 + 3) = 0.25.
    EXPECT_EQ(refined_period(std::vector<double>{0, 0, 0, 0, 4, 3, 0, 0}, 2, 6), 4.0 + 0.5 * (0 - 3) / (0 - 8 + 3));
    // Flat neighbourhood: no correction. A steep one is clipped to +-0.5.
    EXPECT_EQ(refined_period(std::vector<double>{1, 1, 1, 1}, 1, 3), 1.0);
    EXPECT_EQ(refined_period(std::vector<double>{0, 10, 9.9999, 0}, 1, 2), 1.0 + 0.5 * (0 - 9.9999) / (0 - 20 + 9.9999));
    EXPECT_EQ(period_of(std::vector<double>(39, 1.0), 3, 10), std::nullopt);
}

// Identical hits on every beat, each beat exactly 40 envelope frames long with
// exact silence between hits: every beat of the bar scores the same, and the
// first candidate (the first beat) must be the downbeat. 64 beats, so every
// candidate keeps the same number of positions.
TEST(SuggestExcerpt, EqualDownbeatScoresTakeTheFirstBeat) {
    const int64_t sr = 8000, beat = 40 * 128, first = 2048, beats = 64;
    const int64_t n = first + beats * beat;
    std::vector<double> hit(2400);
    std::vector<double> click = white_noise(200, 77, 0.2);
    for (std::size_t i = 0; i < hit.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        hit[i] = 0.6 * std::sin(2 * std::numbers::pi * 60.0 * t) * std::exp(-t / 0.06) + (i < click.size() ? click[i] : 0.0);
    }
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    for (int64_t b = 0; b < beats; ++b)
        for (std::size_t i = 0; i < hit.size(); ++i) x[first + b * beat + i] = hit[i];

    ExcerptSuggestion s = suggest_excerpt(stereo(x, x), sr, 8.0);
    EXPECT_NEAR(s.bpm, 60.0 * sr / beat, 0.05);
    ASSERT_EQ(s.bars, 2);
    // Bar lines fall on beats 0, 4, 8, ... (the onset measure reads 12 frames,
    // 0.3 beats, early); a later downbeat would put them 1 to 3 beats off.
    const double bars_in = static_cast<double>(s.start_sample - first) / (4.0 * beat);
    EXPECT_NEAR(bars_in, std::round(bars_in), 0.1) << bars_in;
}
