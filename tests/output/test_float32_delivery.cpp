#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "core/errors.h"
#include "output/float32_delivery.h"
#include "platform/thread_pool.h"

namespace varnel {
namespace {

AudioBuffer row(std::vector<double> values) {
    AudioBuffer b(1, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) b(0, i) = values[i];
    return b;
}

StemMap stems_of(const std::vector<std::string>& names, const std::vector<AudioBuffer>& bufs) {
    StemMap m;
    for (std::size_t i = 0; i < names.size(); ++i) m.set(names[i], bufs[i]);
    return m;
}

struct RandomStems {
    std::vector<std::string> names;
    StemMap est;
    AudioBuffer mix;
};

// `count` stems of arbitrary 64-bit values and their exact 64-bit sum.
RandomStems random_stems(std::size_t channels, std::size_t frames, std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    RandomStems r{{}, {}, AudioBuffer(channels, frames, 0.0)};
    for (std::size_t s = 0; s < count; ++s) {
        AudioBuffer b(channels, frames);
        for (double& v : b.flat()) v = u(rng);
        for (std::size_t i = 0; i < b.size(); ++i) r.mix.data()[i] += b.data()[i];
        r.names.push_back("s" + std::to_string(s));
        r.est.set(r.names.back(), std::move(b));
    }
    return r;
}

// Many stems of arbitrary 64-bit values: plain rounding misses the mix by more
// than the tolerance, the coordinated delivery brings every sample back
// within half a 32-bit step of the owning value.
TEST(Float32Delivery, KeepsTheSumOnTheMix) {
    const std::size_t count = 16;
    auto [names, est, mix] = random_stems(2, 4000, count, 3);
    double plain_worst = 0.0, coordinated_worst = 0.0;
    const Float32StemMap out = _coordinated_float32_delivery(est, names, mix.view(), -140.0);
    ASSERT_EQ(out.keys(), names);
    for (std::size_t i = 0; i < mix.size(); ++i) {
        double plain = 0.0, delivered = 0.0;
        for (std::size_t s = 0; s < count; ++s) {
            plain += static_cast<double>(static_cast<float>(est[s].second.data()[i]));
            delivered += static_cast<double>(out[s].second.data()[i]);
        }
        plain_worst = std::max(plain_worst, std::fabs(mix.data()[i] - plain));
        coordinated_worst = std::max(coordinated_worst, std::fabs(mix.data()[i] - delivered));
    }
    EXPECT_GE(plain_worst, 1e-7);
    EXPECT_LT(coordinated_worst, 1e-7);
}

// Worked out on stretches side by side, every delivered sample is the same,
// and a correction past the bound in the last stretch still fails.
TEST(Float32Delivery, AThreadPoolChangesNoSample) {
    const std::size_t count = 5, frames = 9001;
    auto [names, est, mix] = random_stems(2, frames, count, 5);
    ThreadPool pool(3);
    const Float32Delivery alone(est, names, mix.view(), -140.0), shared(est, names, mix.view(), -140.0, &pool);
    for (std::size_t s = 0; s < count; ++s) {
        const Matrix<float> a = alone.stem(s), b = shared.stem(s);
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << s;
    }
    mix(1, frames - 1) += 0.01;
    EXPECT_THROW(Float32Delivery(est, names, mix.view(), -140.0, &pool), FloatingPointError);
}

TEST(Float32Delivery, ExactStemsComeBackPlainlyRounded) {
    const std::vector<std::string> names{"a", "b"};
    StemMap est = stems_of(names, {row({0.5, -0.25, 0.0}), row({0.25, 0.125, 0.0})});
    AudioBuffer mix = row({0.75, -0.125, 0.0});
    const Float32StemMap out = _coordinated_float32_delivery(est, names, mix.view(), -140.0);
    EXPECT_EQ(out.at("a")(0, 0), 0.5f);
    EXPECT_EQ(out.at("a")(0, 1), -0.25f);
    EXPECT_EQ(out.at("b")(0, 1), 0.125f);
}

// Who takes a sample's error: the loudest 32-bit value, the first of equal
// magnitudes, stem 0 where all are silent; a stem owning nothing is untouched.
TEST(Float32Delivery, TheLoudestStemTakesTheWholeError) {
    const std::vector<std::string> names{"a", "b", "c"};
    // sample 0: b loudest; 1: a and b equal and opposite, a wins; 2: all silent.
    StemMap est = stems_of(names, {row({0.1, 0.5, 0.0}), row({0.5, -0.5, 0.0}), row({0.0, 0.0, 0.0})});
    const double e = 3e-7;
    AudioBuffer mix = row({static_cast<double>(0.1f) + 0.5 + e, e, e});
    const Float32StemMap out = _coordinated_float32_delivery(est, names, mix.view(), -140.0);
    EXPECT_EQ(out.at("a")(0, 0), 0.1f);
    EXPECT_EQ(out.at("b")(0, 0), static_cast<float>(0.5 + e));
    EXPECT_EQ(out.at("a")(0, 1), static_cast<float>(0.5 + e));
    EXPECT_EQ(out.at("b")(0, 1), -0.5f);
    EXPECT_EQ(out.at("a")(0, 2), static_cast<float>(e));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.at("c")(0, i), 0.0f);
}

// The correction pass starts at an error equal to the tolerance (1e-07 at -140 dBFS).
TEST(Float32Delivery, AnErrorEqualToTheToleranceIsCorrected) {
    const std::vector<std::string> names{"a"};
    StemMap est = stems_of(names, {row({0.0})});
    const Float32StemMap out = _coordinated_float32_delivery(est, names, row({1e-7}).view(), -140.0);
    EXPECT_EQ(out.at("a")(0, 0), static_cast<float>(1e-7));
    const Float32StemMap below = _coordinated_float32_delivery(est, names, row({9.9e-8}).view(), -140.0);
    EXPECT_EQ(below.at("a")(0, 0), 0.0f);
}

// The bound is 2^-20 x max(mix peak, 1): reaching it passes, one 32-bit step over fails.
TEST(Float32Delivery, CorrectionsBeyondTheRoundingBoundFail) {
    const double b1 = std::ldexp(1.0, -20), b4 = std::ldexp(1.0, -18);
    const double over1 = static_cast<double>(std::nextafter(static_cast<float>(b1), 1.0f));
    const double over4 = static_cast<double>(std::nextafter(static_cast<float>(b4), 1.0f));
    struct Case {
        std::vector<double> stem, mix;
        bool fails;
    } cases[] = {
        {{0.0}, {b1}, false},
        {{0.0}, {over1}, true},
        {{0.5, 0.0}, {0.5, b1}, false},
        {{4.0, 0.0}, {4.0, b4}, false},
        {{4.0, 0.0}, {4.0, over4}, true},
    };
    const std::vector<std::string> names{"a"};
    for (const auto& c : cases) {
        StemMap est = stems_of(names, {row(c.stem)});
        AudioBuffer mix = row(c.mix);
        if (c.fails) {
            try {
                _coordinated_float32_delivery(est, names, mix.view(), -140.0);
                ADD_FAILURE() << "no failure for " << c.mix.back();
            } catch (const FloatingPointError& e) {
                EXPECT_STREQ(e.what(), "coordinated FLOAT32 delivery exceeded its rounding-only bound");
            }
        } else {
            EXPECT_NO_THROW(_coordinated_float32_delivery(est, names, mix.view(), -140.0)) << c.mix.back();
        }
    }
}

}  // namespace
}  // namespace varnel
