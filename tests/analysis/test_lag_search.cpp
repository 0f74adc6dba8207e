#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "analysis/lag_search.h"
#include "analysis/signals.h"

using namespace varnel;
using namespace varnel::testing;

namespace {

std::vector<double> scaled(std::vector<double> x, double g) {
    for (double& v : x) v *= g;
    return x;
}

}  // namespace

// Known offsets are recovered for noise and tonal material, delayed and
// advanced, at both common rates; inverted polarity measures the same lag.
TEST(FindLag, RecoversKnownOffsets) {
    struct Case {
        int64_t sr;
        int64_t offset;
        bool tonal;
        double polarity;
    };
    const Case cases[] = {
        {44100, 3, false, 1.0},   {44100, 37, false, 1.0},   {44100, -120, false, -1.0},
        {48000, -3, false, 1.0},  {48000, 37, false, -1.0},  {48000, -120, false, 1.0},
        {44100, 37, true, 1.0},   {48000, -120, true, -1.0},
    };
    for (const auto& c : cases) {
        const int64_t n = 11 * c.sr;
        const auto tap = c.tonal ? music_like(n, c.sr, 7) : white_noise(n, 7);
        const auto mix = shifted(tap, c.offset);
        EXPECT_EQ(find_lag(mix, scaled(tap, c.polarity), c.sr), c.offset)
            << c.sr << " Hz, offset " << c.offset << (c.tonal ? " tonal" : " noise");
    }
}

// Cases that must give 0 however the rest of the search goes.
TEST(FindLag, UnreliableOrTinyOffsetsGiveZero) {
    const int64_t sr = 8000;
    const int64_t n = 12 * sr;
    const auto noise = white_noise(n, 3);
    const std::vector<double> silence(n, 0.0);
    auto head = [](std::vector<double> x, int64_t m) {
        x.resize(static_cast<std::size_t>(m));
        return x;
    };
    struct Case {
        const char* what;
        std::vector<double> mix;
        std::vector<double> tap;
        int64_t expected;
    };
    const Case cases[] = {
        {"tap equal to the mix", noise, noise, 0},
        {"tap a scaled mix", noise, scaled(noise, 0.25), 0},
        {"offset 1", shifted(noise, 1), noise, 0},
        {"offset -2", shifted(noise, -2), noise, 0},
        {"offset 3", shifted(noise, 3), noise, 3},
        {"offset -3", shifted(noise, -3), noise, -3},
        {"silent tap", noise, silence, 0},
        {"tap within 1e-8", noise, scaled(noise, 1e-9), 0},
        {"silent mix", silence, noise, 0},
        {"shorter than two windows", head(shifted(noise, 37), 2 * 5 * sr - 1), noise, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(find_lag(c.mix, c.tap, sr), c.expected) << c.what;
}

// Window votes: each of four 5-second windows of the mix carries its own
// offset; windows can be made quiet in the tap. A burst early in window 0
// makes the whole-signal measurement read window 0's offset.
TEST(FindLag, MajorityOfVotesConfirmsTheCandidate) {
    struct Case {
        const char* what;
        int64_t sr;
        std::array<int64_t, 4> offsets;
        std::array<double, 4> gains;
        int64_t expected;
    };
    const Case cases[] = {
        {"3 of 4 agree", 8000, {10, 10, 10, 50}, {1, 1, 1, 1}, 10},
        {"2 of 4 is no majority", 8000, {10, 10, 50, 50}, {1, 1, 1, 1}, 0},
        {"quiet window casts no vote: 2 of 3", 8000, {10, 10, 50, 50}, {1, 1, 1, 0.010}, 10},
        {"window just above the quiet ratio votes", 8000, {10, 10, 50, 50}, {1, 1, 1, 0.013}, 0},
        {"2 votes must both agree", 8000, {10, 50, 50, 50}, {1, 1, 0, 0}, 0},
        {"2 of 2", 8000, {10, 10, 50, 50}, {1, 1, 0, 0}, 10},
        {"one vote is never enough", 8000, {10, 10, 10, 10}, {1, 0, 0, 0}, 0},
        {"votes of 0 outside the tolerance at 8 kHz", 8000, {5, 5, 0, 0}, {1, 1, 1, 1}, 0},
        {"votes of 0 within the tolerance at 48 kHz", 48000, {5, 5, 0, 0}, {1, 1, 1, 1}, 5},
    };
    for (const auto& c : cases) {
        const int64_t win = 5 * c.sr;
        const int64_t n = 4 * win;
        auto tap = white_noise(n, 11);
        for (int64_t t = 0; t < n; ++t) tap[t] *= c.gains[t / win];
        for (int64_t t = c.sr * 3 / 2; t < c.sr * 2; ++t) tap[t] *= 2.0;
        std::vector<double> mix(n, 0.0);
        for (int64_t t = 0; t < n; ++t) {
            const int64_t src = t - c.offsets[t / win];
            if (src >= 0 && src < n) mix[t] = tap[src];
        }
        EXPECT_EQ(find_lag(mix, tap, c.sr), c.expected) << c.what;
    }
}

// The peak must be strictly above 1.02 x the lag-0 magnitude.
TEST(FindLagWindow, PeakMarginAgainstLagZero) {
    const int64_t sr = 8000;
    const int64_t n = 10 * sr;
    const auto b = white_noise(n, 5);
    const auto late = shifted(b, 40);
    for (auto [echo, expected] : {std::pair{0.99, int64_t{0}}, std::pair{0.97, int64_t{40}}}) {
        std::vector<double> a(n);
        for (int64_t t = 0; t < n; ++t) a[t] = late[t] + echo * b[t];
        EXPECT_EQ(_find_lag_window(a, b, sr), expected) << echo;
    }
    EXPECT_EQ(_find_lag_window(std::vector<double>(1023, 1.0), std::vector<double>(1023, 1.0), sr), 0);
}

// Of equal loudness maxima the earliest position centres the stretch: with
// every square equal, the stretch starts at 0 and reads the first half's offset.
TEST(FindLagWindow, EqualLoudnessTakesTheEarliestPosition) {
    const int64_t sr = 1000;
    const int64_t n = 20 * sr;
    auto b = white_noise(n, 9);
    for (double& v : b) v = v >= 0 ? 1.0 : -1.0;
    const auto early = shifted(b, 7);
    const auto late = shifted(b, -9);
    std::vector<double> a(n);
    for (int64_t t = 0; t < n; ++t) a[t] = t < n / 2 ? early[t] : late[t];
    EXPECT_EQ(_find_lag_window(a, b, sr), 7);
}

TEST(LagOfPeak, FirstOfEqualPeaksAndOutOfRangeLags) {
    std::vector<double> corr(64, 0.0);
    corr[0] = 1.0;
    corr[5] = 2.0;
    corr[64 - 5] = -2.0;  // lag -5, same magnitude
    EXPECT_EQ(_lag_of_peak(corr, 8, 32), -5);
    EXPECT_EQ(_lag_of_peak(corr, 8, 5), 0);  // lags of 5 and more are outside the stretch
    corr[64 - 5] = 0.0;
    corr[5] = 1.02;
    EXPECT_EQ(_lag_of_peak(corr, 8, 32), 0);  // exactly at the margin
    corr[5] = 1.0201;
    EXPECT_EQ(_lag_of_peak(corr, 8, 32), 5);
    EXPECT_EQ(_lag_of_peak(std::vector<double>(64, 0.0), 8, 32), 0);
}
