/*
 * Checks the masks that divide the bins of a one-sided spectrum, nfft / 2 + 1 of them, into bands
 * that cross-fade from 40 Hz up to half the sample rate. The parameterised test walks the
 * normalised masks through the iterator and compares them with their supports and with a running
 * total per bin. The others use small banks whose values can be worked out by hand: the centres, a
 * bin on a centre, the raw two-band curve, and banks of one band or none. Values at the ends are
 * compared exactly, sums and ratios within rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/errors.h"
#include "report/band_masks.h"

namespace varnel {
namespace {

struct BankCase {
    int64_t nfft;
    double sr;
    int64_t bands;
};

class BankSum : public ::testing::TestWithParam<BankCase> {};

// The normalised masks cross-fade into 1 in every bin, stay within 0..1 and
// vanish outside the support the report relies on.
TEST_P(BankSum, MasksSumToOneAndStayInTheirSupport) {
    const auto [nfft, sr, bands] = GetParam();
    StreamedBandMasks M(nfft, sr, bands);
    ASSERT_EQ(M.size(), static_cast<std::size_t>(bands));
    const std::size_t bins = static_cast<std::size_t>(nfft / 2 + 1);
    std::vector<double> total(bins, 0.0);
    std::size_t yielded = 0;
    for (auto it = M.begin(); it != M.end(); ++it, ++yielded) {
        const std::vector<double> m = *it;
        ASSERT_EQ(m.size(), bins);
        const auto [lo, hi] = M.support(static_cast<int64_t>(it.band()));
        std::vector<double> part;
        // The part holds only the bins of the support, so its first value belongs to bin lo; it
        // must equal the full mask there to the bit.
        ASSERT_EQ(M.normalized_support(static_cast<int64_t>(it.band()), part), std::make_pair(lo, hi));
        ASSERT_TRUE(std::equal(part.begin(), part.end(), m.begin() + static_cast<std::ptrdiff_t>(lo)));
        for (std::size_t j = 0; j < bins; ++j) {
            ASSERT_GE(m[j], 0.0);
            ASSERT_LE(m[j], 1.0);
            // The support is half-open: hi is the first bin past it and must already be 0.
            if (j < lo || j >= hi) {
                ASSERT_EQ(m[j], 0.0) << "band " << it.band() << " bin " << j;
            }
            total[j] += m[j];
        }
    }
    EXPECT_EQ(yielded, M.size());
    for (std::size_t j = 0; j < bins; ++j) ASSERT_NEAR(total[j], 1.0, 1e-14) << "bin " << j;

    // Below 40 Hz only band 0 sounds; the last bin belongs to the top band alone.
    const auto& f = M.frequencies();
    EXPECT_EQ(f.back(), sr / 2);
    EXPECT_EQ(f[1], sr / static_cast<double>(nfft));
    const std::vector<double> first = M[0];
    const std::vector<double> second = M[1];
    const std::vector<double> top = M[bands - 1];
    const std::vector<double> below_top = M[bands - 2];
    // At 44100 Hz and nfft 16384 the bins are about 2.69 Hz apart, so this covers bins 0 to 14;
    // bin 15, near 40.4 Hz, is already in the cross-fade.
    for (std::size_t j = 0; f[j] < 40.0; ++j) {
        EXPECT_EQ(first[j], 1.0);
        EXPECT_EQ(second[j], 0.0);
    }
    EXPECT_EQ(top.back(), 1.0);
    EXPECT_EQ(below_top.back(), 0.0);
    EXPECT_EQ(first.back(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, BankSum,
                         ::testing::Values(BankCase{1 << 14, 44100, 32}, BankCase{1 << 14, 44100, 128},
                                           BankCase{1 << 15, 48000, 32}, BankCase{1 << 15, 48000, 128},
                                           BankCase{1 << 16, 96000, 32}, BankCase{1 << 16, 96000, 128}));

TEST(BandMasks, CentresAreGeometricWithExactEnds) {
    StreamedBandMasks M(4096, 48000.0, 128);
    const auto& c = M.centers();
    EXPECT_EQ(c.front(), 40.0);
    EXPECT_EQ(c.back(), 24000.0);
    // 128 centres have 127 steps between them, so each is about 1.052 times the one before.
    const double ratio = std::pow(24000.0 / 40.0, 1.0 / 127.0);
    for (std::size_t k = 1; k < c.size(); ++k) EXPECT_NEAR(c[k] / c[k - 1], ratio, 1e-12);
}

// A bin exactly at a centre is 1 in that band and 0 in the next one: with
// nfft 200 at 8 kHz bin 1 lies at 40 Hz.
TEST(BandMasks, BinAtACentreBelongsToThatBand) {
    // The geometric centres are 40, 400 and 4000 Hz, which puts bin 1 where the fade into the
    // second band has yet to begin.
    StreamedBandMasks M(200, 8000.0, 3);
    ASSERT_EQ(M.frequencies()[1], 40.0);
    EXPECT_EQ(M[0][1], 1.0);
    EXPECT_EQ(M[1][1], 0.0);
    EXPECT_EQ(M[2][1], 0.0);
}

TEST(BandMasks, TwoBandsCrossFadeFrom40HzToNyquist) {
    StreamedBandMasks M(1024, 8000.0, 2);
    const auto& f = M.frequencies();
    const std::vector<double> low = M.raw_mask(0);
    const std::vector<double> high = M.raw_mask(1);
    for (std::size_t j = 0; j < f.size(); ++j) {
        if (f[j] <= 40.0) {
            EXPECT_EQ(low[j], 1.0);
            EXPECT_EQ(high[j], 0.0);
        } else {
            // The weight is linear in Hz, from 0 at 40 to 1 at 4000. Bin 256 lies at 2000 Hz: w is
            // about 0.495, which gives about 0.492 in the high band and 0.508 in the low one.
            const double w = (f[j] - 40.0) / (4000.0 - 40.0);
            const double c = std::cos(std::numbers::pi / 2 * w);
            const double s = std::sin(std::numbers::pi / 2 * w);
            EXPECT_DOUBLE_EQ(high[j], s * s);
            // The last bin is left out because cos(pi / 2) in doubles is a tiny nonzero number,
            // while the mask is exactly 0 there, as checked after the loop.
            if (j + 1 < f.size()) {
                EXPECT_DOUBLE_EQ(low[j], c * c);
            }
        }
    }
    EXPECT_EQ(low.back(), 0.0);
    EXPECT_EQ(high.back(), 1.0);
}

TEST(BandMasks, OneBandAndNoBand) {
    StreamedBandMasks one(512, 44100.0, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.centers()[0], 40.0);
    int count = 0;
    for (const auto& m : one) {
        ++count;
        for (double v : m) EXPECT_EQ(v, 1.0);
    }
    EXPECT_EQ(count, 1);
    // A single band is 1 in every bin, so normalising leaves it as it is.
    for (double d : one.denominator()) EXPECT_EQ(d, 1.0);

    StreamedBandMasks none(512, 44100.0, 0);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.begin(), none.end());
    // With no band to add up, the denominator still holds a small positive value, so a division by
    // it stays defined.
    for (double d : none.denominator()) EXPECT_EQ(d, 1e-12);
    EXPECT_THROW(none.raw_mask(0), IndexError);
}

TEST(BandMasks, BandsPastTheLastAndNegativeCountsFail) {
    StreamedBandMasks M(1024, 44100.0, 32);
    EXPECT_NO_THROW(M.raw_mask(31));
    // 32 bands have indices 0 to 31, so the count itself is the first index refused, by raw_mask
    // and by the subscript alike.
    EXPECT_THROW(M.raw_mask(32), IndexError);
    EXPECT_THROW(M[32], IndexError);
    EXPECT_THROW(StreamedBandMasks(1024, 44100.0, -1), ValueError);
}

}  // namespace
}  // namespace varnel
