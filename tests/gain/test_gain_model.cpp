#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "c14/resources.h"
#include "core/errors.h"
#include "gain/gain_model.h"
#include "support/noise.h"
#include "support/reference.h"

namespace varnel {
namespace {

using testing::uniform::noise;

AudioBuffer scaled(const AudioBuffer& x, double k) {
    AudioBuffer y(x.rows(), x.cols());
    for (std::size_t i = 0; i < x.size(); ++i) y.data()[i] = x.data()[i] * k;
    return y;
}

std::vector<double> brute_ls_gain(const std::vector<double>& bm, const std::vector<double>& bt, int64_t gw,
                                  int64_t sw) {
    std::vector<double> num(bm.size()), den(bm.size());
    for (std::size_t i = 0; i < bm.size(); ++i) {
        num[i] = bm[i] * bt[i];
        den[i] = bt[i] * bt[i];
    }
    num = varnel::testing::mirrored_mean_reference(num, gw);
    den = varnel::testing::mirrored_mean_reference(den, gw);
    std::vector<double> g(bm.size());
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = std::clamp(den[i] > 1e-14 ? num[i] / den[i] : 1.0, 0.02, 50.0);
    return sw ? varnel::testing::mirrored_mean_reference(g, sw) : g;
}

TEST(GainModel, WindowLengths) {
    struct Case {
        int64_t sr;
        double ms;
        int64_t samples;
    } cases[] = {
        {44100, 30.0, 1323}, {48000, 30.0, 1441}, {44100, 120.0, 5293}, {48000, 120.0, 5761},
        {44100, 0.01, 3},    {44100, 0.0, 3},     {44100, -5.0, 3},     {8000, 0.25, 3},
        {1000, 4.0, 5},      {1000, 4.9, 5},      {1000, 5.0, 5},       {1000, 6.0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sr) + " Hz, " + std::to_string(c.ms) + " ms");
        EXPECT_EQ(gain_window_samples(c.sr, c.ms), c.samples);
    }
}

TEST(GainModel, MirroredAverageMatchesReferenceForAnyWindowLength) {
    // Windows shorter than, equal to and several periods longer than the signal.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (std::size_t n : {1u, 2u, 5u, 64u}) {
        std::vector<double> x(n);
        for (double& v : x) v = dist(rng);
        for (int64_t length : {3, 5, 63, 65, 129, 131, 641}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " length=" + std::to_string(length));
            std::vector<double> got = finish_gain(x, length);
            std::vector<double> want = varnel::testing::mirrored_mean_reference(x, length);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], 1e-14);
        }
    }
    std::vector<double> x{0.1, 0.2, 0.3};
    EXPECT_EQ(finish_gain(x, 0), x);
}

TEST(GainModel, ShortMixIsSmoothedOverTheMirroredContinuation) {
    // 2048 frames at 48 kHz: sw = 5761 spans the mirrored signal almost three times.
    AudioBuffer taps_sum = noise(1, 2048, 3);
    AudioBuffer mix(1, 2048);
    for (std::size_t i = 0; i < 2048; ++i) mix(0, i) = taps_sum(0, i) * (0.5 + 0.5 * std::sin(i * 0.01)) + 0.01;
    StemMap taps;
    taps.set("only", taps_sum);
    GainModelResult r = shared_single_band_model(mix, taps, 48000, 30.0, 120.0);
    std::vector<double> bm(mix.row(0).begin(), mix.row(0).end());
    std::vector<double> bt(taps_sum.row(0).begin(), taps_sum.row(0).end());
    std::vector<double> want = brute_ls_gain(bm, bt, 1441, 5761);
    for (std::size_t i = 0; i < 2048; ++i) ASSERT_NEAR(r.gain(0, i), want[i], 1e-12) << i;
    std::vector<double> direct = ls_gain(bm, bt, 1441, 5761);
    for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(direct[i], r.gain(0, i));
}

// The model is worked out on as many threads as there are CPUs, piece by
// piece: every value must be the one a single thread forms. Several pieces
// per channel, taps whose sum needs its order, and stereo.
TEST(GainModel, SameValuesOnOneThreadAsOnMany) {
    const std::size_t frames = 200000;
    AudioBuffer mix = noise(2, frames, 21);
    StemMap taps;
    for (unsigned k = 0; k < 5; ++k) taps.set("t" + std::to_string(k), scaled(noise(2, frames, 30 + k), 0.3 + 0.1 * k));
    auto run_on = [&](int64_t cpus) {
        set_machine_probes({{}, {}, [cpus] { return cpus; }, {}});
        GainModelResult r = shared_single_band_model(mix, taps, 44100, 30.0, 120.0);
        set_machine_probes({});
        return r;
    };
    const GainModelResult one = run_on(1), many = run_on(8);
    ASSERT_EQ(one.models.keys(), many.models.keys());
    for (std::size_t k = 0; k < one.models.size(); ++k)
        for (std::size_t i = 0; i < one.models[k].second.size(); ++i)
            ASSERT_EQ(one.models[k].second.data()[i], many.models[k].second.data()[i]) << k << " at " << i;
    for (std::size_t i = 0; i < one.model_sum.size(); ++i) {
        ASSERT_EQ(one.model_sum.data()[i], many.model_sum.data()[i]) << i;
        ASSERT_EQ(one.gain.data()[i], many.gain.data()[i]) << i;
    }
}

TEST(GainModel, ConstantGainCases) {
    // Mix = k x tap sum, loud in every window: the gain is k, clipped to 0.02 .. 50.
    struct Case {
        const char* name;
        double mix_over_taps;
        double smooth_ms;
        double gain;
    } cases[] = {
        {"mix equals tap sum", 1.0, 120.0, 1.0},
        {"tap sum twice the mix", 0.5, 120.0, 0.5},
        {"inverted polarity", -1.0, 0.0, 0.02},
        {"mix 100 times the taps", 100.0, 0.0, 50.0},
    };
    StemMap taps;
    taps.set("kick", noise(2, 6000, 11, 0.3));
    taps.set("bass", noise(2, 6000, 12, 0.3));
    AudioBuffer sum(2, 6000);
    for (std::size_t i = 0; i < sum.size(); ++i) sum.data()[i] = taps[0].second.data()[i] + taps[1].second.data()[i];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioBuffer mix = scaled(sum, c.mix_over_taps);
        GainModelResult r = shared_single_band_model(mix, taps, 8000, 30.0, c.smooth_ms);
        ASSERT_EQ(r.gain.rows(), 2u);
        ASSERT_EQ(r.gain.cols(), 6000u);
        for (double g : r.gain.flat()) ASSERT_NEAR(g, c.gain, 1e-12 * c.gain);
        ASSERT_EQ(r.models.keys(), taps.keys());
        for (std::size_t k = 0; k < 2; ++k)
            for (std::size_t i = 0; i < sum.size(); ++i)
                ASSERT_EQ(r.models[k].second.data()[i], taps[k].second.data()[i] * r.gain.data()[i]);
        for (std::size_t i = 0; i < sum.size(); ++i)
            ASSERT_EQ(r.model_sum.data()[i], (0.0 + r.models[0].second.data()[i]) + r.models[1].second.data()[i]);
    }
}

TEST(GainModel, SilentTapsGiveUnityGainAndZeroModels) {
    StemMap taps;
    taps.set("a", AudioBuffer(2, 3000, 0.0));
    taps.set("b", AudioBuffer(2, 3000, 0.0));
    GainModelResult r = shared_single_band_model(noise(2, 3000, 5), taps, 44100, 30.0, 120.0);
    for (double g : r.gain.flat()) ASSERT_EQ(g, 1.0);
    for (double v : r.model_sum.flat()) ASSERT_EQ(v, 0.0);
    for (const auto& [name, m] : r.models)
        for (double v : m.flat()) ASSERT_EQ(v, 0.0);
}

TEST(GainModel, SilenceAfterALongLoudStretchReadsAsSilence) {
    // A running window sum over millions of loud samples must come back to
    // (near) zero in silence, or the -140 dBFS test sees leftover rounding
    // and the gain in the silent tail turns arbitrary instead of 1.0.
    const std::size_t loud = 3000000, quiet = 100000;
    AudioBuffer taps_sum = noise(1, loud + quiet, 9, 1.0);
    for (std::size_t i = loud; i < loud + quiet; ++i) taps_sum(0, i) = 0.0;
    AudioBuffer mix = scaled(taps_sum, 0.7);
    std::vector<double> g = ls_gain(mix.row(0), taps_sum.row(0), 1323, 0);
    for (std::size_t i = loud + 1000; i < loud + quiet; ++i) ASSERT_EQ(g[i], 1.0) << i;
    for (std::size_t i = 1000; i < loud - 1000; i += 997) ASSERT_NEAR(g[i], 0.7, 1e-9) << i;
}

TEST(GainModel, ErrorsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto taps_of = [](std::vector<AudioBuffer> list) {
        StemMap taps;
        for (std::size_t i = 0; i < list.size(); ++i) taps.set("t" + std::to_string(i), std::move(list[i]));
        return taps;
    };
    AudioBuffer mix = noise(2, 100, 1);
    AudioBuffer mix_inf = mix;
    mix_inf(1, 50) = inf;
    AudioBuffer tap_nan = noise(2, 100, 2);
    tap_nan(0, 3) = nan;
    AudioBuffer huge(2, 100, 1e308);

    const std::string needs = "single-band model needs channels, samples and taps";
    const std::string match = "single-band taps must match the finite full mix";
    struct Case {
        const char* name;
        AudioBuffer mix;
        StemMap taps;
        bool value_error;
        std::string message;
    } cases[] = {
        {"no frames", AudioBuffer(2, 0), taps_of({AudioBuffer(2, 0)}), true, needs},
        {"no taps", mix, StemMap{}, true, needs},
        {"no taps beats a non-finite mix", mix_inf, StemMap{}, true, needs},
        {"non-finite mix", mix_inf, taps_of({noise(2, 100, 3)}), false, "non-finite single-band mix"},
        {"non-finite mix beats a bad tap", mix_inf, taps_of({tap_nan}), false, "non-finite single-band mix"},
        {"tap one frame short", mix, taps_of({noise(2, 100, 3), noise(2, 99, 4)}), true, match},
        {"tap with one channel", mix, taps_of({noise(1, 100, 3)}), true, match},
        {"tap holding NaN", mix, taps_of({noise(2, 100, 3), tap_nan}), true, match},
        {"overflowing model", huge, taps_of({huge, huge}), false, "non-finite single-band model"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            shared_single_band_model(c.mix, c.taps, 44100, 30.0, 120.0);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_TRUE(c.value_error);
            EXPECT_EQ(e.what(), c.message);
        } catch (const FloatingPointError& e) {
            EXPECT_FALSE(c.value_error);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace varnel
