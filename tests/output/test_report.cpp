/*
 * Checks the contamination report from its parts up to the printed text: window lengths, the
 * mirrored moving average, the correlation, the line layout, the leak signal and whole reports
 * read back from standard output. The average and the leak are compared with slow versions written
 * here straight from their formulas, which share only the window length, masks and transforms with
 * the tested code. Inputs come from seeded noise, so a run can be repeated. Whole reports go
 * through Project, which holds stems with their taps and returns the printed lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "output/capture.h"
#include "output/report.h"
#include "platform/fft.h"

namespace varnel {
namespace {

using testing::captured_stdout;
using testing::lines_of;

// Gaussian samples that depend only on the arguments. Signals that must be unrelated need
// different seeds. The standard leaves the algorithm of normal_distribution to the library, so
// tests must not expect particular sample values.
AudioBuffer noise(std::size_t channels, std::size_t frames, unsigned seed, double scale = 0.3) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, scale);
    AudioBuffer b(channels, frames);
    for (double& v : b.flat()) v = g(rng);
    return b;
}

TEST(ReportWindows, OddAndAtLeastThree) {
    // The lengths follow 50 ms and 20 ms of samples, made odd: at 48000 Hz that is 2400 and 960,
    // giving 2401 and 961. At 40 Hz it would be 2 and 0.8 samples, and both end at the minimum of
    // 3.
    struct Case {
        int64_t sr, report, envelope;
    } cases[] = {{22050, 1103, 441}, {44100, 2205, 883}, {48000, 2401, 961}, {96000, 4801, 1921}, {40, 3, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(report_window(c.sr), c.report) << c.sr;
        EXPECT_EQ(envelope_window(c.sr), c.envelope) << c.sr;
    }
}

// Straight from the definition: the mean of the L mirrored values around i.
std::vector<double> naive_average(const std::vector<double>& x, int64_t L) {
    // L must be odd, so that h values on each side and the middle one make exactly L: 2205 gives h
    // = 1102.
    const int64_t n = static_cast<int64_t>(x.size()), h = (L - 1) / 2;
    std::vector<double> out(x.size());
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int64_t j = i - h; j <= i + h; ++j) {
            // Folds j into one period of the signal followed by its reverse, 2n long. C++ keeps
            // the sign in %, hence the added 2n and the second %. With n = 2, j = -1 becomes 3,
            // which the next line turns into index 0: the edge value is repeated, not skipped.
            int64_t k = ((j % (2 * n)) + 2 * n) % (2 * n);
            s += x[k < n ? k : 2 * n - 1 - k];
        }
        out[i] = s / static_cast<double>(L);
    }
    return out;
}

TEST(MirroredMovingAverage, MatchesTheDefinition) {
    // Short signals under long windows repeat the mirrored pattern; the long
    // one crosses the points where the running sum is started afresh.
    struct Case {
        std::size_t n;
        int64_t L;
    } cases[] = {{1, 3}, {2, 7}, {5, 3}, {5, 23}, {40, 9}, {200000, 2205}};
    for (const auto& c : cases) {
        AudioBuffer x = noise(1, c.n, static_cast<unsigned>(c.n));
        std::vector<double> v(x.flat().begin(), x.flat().end());
        std::vector<double> got(c.n);
        mirrored_moving_average(v, c.L, got);
        if (c.n > 1000) {
            // Spot-check the long signal.
            const int64_t h = (c.L - 1) / 2;
            // Both ends, where the window is mirrored, and both sides of the multiples of 65536.
            // Summing every window directly would take 200000 x 2205 = 441 million additions.
            for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                  std::size_t{65537}, std::size_t{131072}, c.n - 2, c.n - 1}) {
                double s = 0.0;
                for (int64_t j = static_cast<int64_t>(i) - h; j <= static_cast<int64_t>(i) + h; ++j) {
                    // One reflection is enough here because h = 1102 is far below the signal
                    // length: -1 maps to 0, and 200000 maps to 399999 - 200000 = 199999.
                    int64_t k = j < 0 ? -j - 1 : (j >= static_cast<int64_t>(c.n) ? 2 * static_cast<int64_t>(c.n) - 1 - j : j);
                    s += v[static_cast<std::size_t>(k)];
                }
                // The tolerance is wider than the 1e-15 of the short signals, since rounding
                // errors add up over 2205 terms.
                EXPECT_NEAR(got[i], s / static_cast<double>(c.L), 1e-13) << i;
            }
            continue;
        }
        const std::vector<double> want = naive_average(v, c.L);
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << c.n << "/" << c.L << " at " << i;
    }
}

TEST(Pearson, ValuesAndNoValues) {
    const std::vector<double> up{1, 2, 3, 4}, down{4, 3, 2, 1}, flat{2, 2, 2, 2}, zero{0, 0, 0, 0};
    EXPECT_NEAR(*pearson(up, up), 1.0, 1e-15);
    EXPECT_NEAR(*pearson(up, down), -1.0, 1e-15);
    // Around the mean 2.5 the products of the deviations sum to 2.25 - 0.25 - 0.25 + 2.25 = 4, and
    // the squares of each series sum to 5, so the coefficient is 4 / 5 = 0.8.
    EXPECT_NEAR(*pearson(up, std::vector<double>{1, 3, 2, 4}), 0.8, 1e-15);
    // A constant series has no variance and the quotient would be 0 / 0. The result is then empty,
    // as it is for empty input, so callers must test it before reading the value.
    EXPECT_FALSE(pearson(up, flat));
    EXPECT_FALSE(pearson(zero, up));
    EXPECT_FALSE(pearson(std::vector<double>{}, std::vector<double>{}));
}

// The name is padded to 14 columns, counting "é" as one, and a longer name pushes the rest to the
// right instead of being cut. The warning goes by the unrounded level: -19.96 prints as -20.0 and
// is marked, while -20.0 itself is not.
TEST(ReportLine, WidthsWarningAndResemblance) {
    struct Case {
        std::string name;
        double relative;
        std::optional<std::string> tap;
        double best;
        std::string line;
    } cases[] = {
        {"kick", -20.0, {}, 0.0, "  kick           foreign  -20.0 dB   "},
        {"kick", -19.96, {}, 0.0, "  kick           foreign  -20.0 dB     <-- check this"},
        {"quiet", 0.0, {}, 0.0, "  quiet          foreign    0.0 dB     <-- check this"},
        {"Café", -979.0, {}, 0.0, "  Café           foreign -979.0 dB   "},
        {"fourteen_chars", -35.26, std::string("snare"), 0.876,
         "  fourteen_chars foreign  -35.3 dB   resembles snare (0.88)"},
        {"fifteen__chars_", -1234.5, std::string("hat"), 0.5, "  fifteen__chars_ foreign -1234.5 dB   resembles hat (0.50)"},
        {"vox", -12.0, std::string("gtr"), 0.3, "  vox            foreign  -12.0 dB   resembles gtr (0.30)  <-- check this"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_line(c.name, c.relative, c.tap, c.best), c.line);
}

// The leak from the definition: per band, two full-length inverse transforms,
// directly summed mirrored windows, gains, and the bands added in order.
Matrix<double> naive_leak(const AudioBuffer& stem, const AudioBuffer& tap, int64_t sr, const StreamedBandMasks& M,
                          int64_t nfft) {
    // The spectrum of a real signal is stored as nfft / 2 + 1 values, because the other half
    // mirrors them.
    const std::size_t n = stem.cols(), bins = static_cast<std::size_t>(nfft / 2 + 1);
    const int64_t L = report_window(sr);
    Matrix<double> leak(stem.rows(), n, 0.0);
    auto spectrum = [&](std::span<const double> x) {
        // Zero padding up to nfft; x must not be longer than that, or the copy would run past the
        // buffer.
        std::vector<double> padded(static_cast<std::size_t>(nfft), 0.0);
        std::copy(x.begin(), x.end(), padded.begin());
        std::vector<std::complex<double>> out(bins);
        fft::r2c(static_cast<std::size_t>(nfft), padded.data(), out.data());
        return out;
    };
    auto inverse = [&](std::vector<std::complex<double>> spec) {
        std::vector<double> out(static_cast<std::size_t>(nfft));
        fft::c2r(static_cast<std::size_t>(nfft), spec.data(), out.data());
        out.resize(n);
        // The inverse transform does not scale, so a round trip multiplies by nfft. The padding
        // has already been cut off by the resize.
        for (double& v : out) v /= static_cast<double>(nfft);
        return out;
    };
    for (std::size_t c = 0; c < stem.rows(); ++c) {
        const auto E = spectrum(stem.row(c)), T = spectrum(tap.row(c));
        // The same mask is applied to both spectra, so a and b hold the same band of stem and tap
        // as time signals.
        for (const std::vector<double>& m : M) {
            std::vector<std::complex<double>> em(bins), tm(bins);
            for (std::size_t j = 0; j < bins; ++j) {
                em[j] = E[j] * m[j];
                tm[j] = T[j] * m[j];
            }
            const auto a = inverse(em), b = inverse(tm);
            std::vector<double> ab(n), bb(n);
            for (std::size_t i = 0; i < n; ++i) {
                ab[i] = a[i] * b[i];
                bb[i] = b[i] * b[i];
            }
            const auto num = naive_average(ab, L), den = naive_average(bb, L);
            for (std::size_t i = 0; i < n; ++i) {
                // The windowed product over the tap's windowed energy is the gain that best
                // explains the stem by its tap: a stem of 3 x tap gives 3 and leaves no leak.
                // Where the tap is practically silent the gain is 0 and the whole band counts as
                // leak. A negative ratio also becomes 0, so an inverted tap is not subtracted.
                const double g = den[i] > 1e-14 ? std::clamp(num[i] / std::max(den[i], 1e-14), 0.0, 50.0) : 0.0;
                leak(c, i) += a[i] - g * b[i];
            }
        }
    }
    return leak;
}

// Windows longer than the signal (n 150 under 401 frames) and shorter (n 900);
// the result does not depend on the number of workers, to the last bit.
TEST(ContaminationLeak, MatchesTheDefinitionForAnyWorkerCount) {
    const int64_t sr = 8000;
    struct Case {
        std::size_t n;
        int64_t nfft, bands;
    } cases[] = {{150, 256, 8}, {900, 1024, 12}};
    for (const auto& c : cases) {
        const StreamedBandMasks M(c.nfft, static_cast<double>(sr), c.bands);
        AudioBuffer tap = noise(2, c.n, 11);
        AudioBuffer stem = noise(2, c.n, 12, 0.1);
        // The stem is mostly its own tap plus weaker unrelated noise, so gains lie near 0.8 and a
        // real remainder is left to compare.
        for (std::size_t i = 0; i < stem.size(); ++i) stem.data()[i] += 0.8 * tap.data()[i];
        const Matrix<double> want = naive_leak(stem, tap, sr, M, c.nfft);
        const Matrix<double> one = contamination_leak(stem.view(), tap.view(), sr, M, c.nfft, 1);
        const Matrix<double> three = contamination_leak(stem.view(), tap.view(), sr, M, c.nfft, 3);
        ASSERT_EQ(one.rows(), 2u);
        ASSERT_EQ(one.cols(), c.n);
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(one.data()[i], want.data()[i], 1e-12) << c.n << " at " << i;
            ASSERT_EQ(one.data()[i], three.data()[i]) << c.n << " at " << i;
        }
    }
}

// A small project: 0.2 s at 8 kHz, stereo, 16 bands.
struct Project {
    static constexpr int64_t sr = 8000;
    static constexpr std::size_t n = 1600;
    static constexpr int64_t nfft = 2048;
    std::vector<std::string> names;
    StemMap est;
    StemMap tap_buffers;
    StreamedBandMasks M{nfft, static_cast<double>(sr), 16};

    // The order of the calls is the order of the report lines, and it also decides between equally
    // good resemblances.
    void add(const std::string& name, AudioBuffer stem, AudioBuffer tap) {
        names.push_back(name);
        est.set(name, std::move(stem));
        tap_buffers.set(name, std::move(tap));
    }
    std::vector<std::string> run(int workers = 0) const {
        StemViewMap taps;
        // The views point into tap_buffers, which stays in place for the whole call of report.
        for (const auto& [name, buf] : tap_buffers) taps.set(name, buf.view());
        return lines_of(captured_stdout([&] { report(est, taps, names, sr, M, nfft, n, workers); }));
    }
};

// The level starts at column 25: 2 blanks, 14 for the name, a blank, "foreign" and a blank. This
// holds only for ASCII names of up to 14 characters and levels of up to 6.
double relative_of(const std::string& line) { return std::stod(line.substr(25, 6)); }

TEST(Report, LinesHeaderAndFooter) {
    Project p;
    AudioBuffer tap = noise(2, Project::n, 1);
    AudioBuffer scaled = tap;
    for (double& v : scaled.flat()) v *= 3.0;
    p.add("scaled", scaled, tap);                                       // stem = 3 x its tap
    p.add("untapped", noise(2, Project::n, 2), AudioBuffer(2, Project::n, 0.0));  // silent tap
    p.add("quiet", AudioBuffer(2, Project::n, 0.0), noise(2, Project::n, 3));   // silent stem
    const auto lines = p.run();
    // Four header lines, one line for each of the three stems, a blank line and two footer lines.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "--- contamination report ---");
    EXPECT_EQ(lines[2], "how much of each stem is not its own source, and what it looks like");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4].substr(0, 25), "  scaled         foreign ");
    // The gain of 3 lies within the limits of 0 and 50, so the tap is subtracted almost entirely
    // and only rounding is left.
    EXPECT_LT(relative_of(lines[4]), -100.0);
    EXPECT_EQ(lines[4].find("<--"), std::string::npos);
    EXPECT_EQ(lines[5].substr(0, 25), "  untapped       foreign ");
    // With a silent tap the gain is 0 in each band, so the leak is the stem itself and the ratio
    // is about 1, or 0 dB. Unrelated noise may still correlate by chance, which is why only the
    // start and end of this line are checked.
    EXPECT_NEAR(relative_of(lines[5]), 0.0, 0.05);
    EXPECT_TRUE(lines[5].ends_with("  <-- check this"));
    EXPECT_EQ(lines[6], "  quiet          foreign    0.0 dB     <-- check this");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "  under -30 dB is clean, -20 to -30 is usually inaudible,");
    EXPECT_EQ(lines[9], "  above -20 dB you will probably hear it.");
    EXPECT_EQ(p.run(1), lines);
}

// With no other stem there is no tap to resemble, so the line stops after the level: 25 columns, 6
// for the number and 6 for " dB   " make 37.
TEST(Report, SingleStemNamesNoTap) {
    Project p;
    AudioBuffer tap = noise(2, Project::n, 4);
    AudioBuffer stem = tap;
    for (double& v : stem.flat()) v *= 0.5;
    p.add("solo", stem, tap);
    const auto lines = p.run();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[4].substr(0, 25), "  solo           foreign ");
    EXPECT_TRUE(lines[4].ends_with(" dB   ")) << lines[4];
    EXPECT_EQ(lines[4].size(), 37u);
}

// The leak of "lead" is a burst in the first half. Two identical taps follow
// it equally (the first in order is named), one loud only in the second half
// follows it negatively and is never named, nor is a silent tap.
TEST(Report, ResemblanceTakesTheFirstOfEqualAndOnlyPositiveCoefficients) {
    const std::size_t n = Project::n;
    AudioBuffer burst = noise(2, n, 5), late = noise(2, n, 6), tone(2, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            // Burst and late are loud in opposite halves, so when the level of one rises the
            // other's falls, and their coefficient is negative.
            if (i >= n / 2) burst(c, i) = 0.0;
            if (i < n / 2) late(c, i) = 0.0;
            tone(c, i) = 0.4 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 8000.0);
        }
    }
    AudioBuffer lead = tone;
    for (std::size_t i = 0; i < lead.size(); ++i) lead.data()[i] += burst.data()[i];
    // The second round puts twinB before twinA, which shows that the order of the stems decides
    // the tie and not the alphabet.
    for (const bool swapped : {false, true}) {
        Project p;
        p.add("lead", lead, tone);
        p.add("anti", late, late);
        p.add(swapped ? "twinB" : "twinA", burst, burst);
        p.add(swapped ? "twinA" : "twinB", burst, burst);
        const auto lines = p.run();
        const std::string first = swapped ? "twinB" : "twinA";
        EXPECT_NE(lines[4].find("resembles " + first + " ("), std::string::npos) << lines[4];
        EXPECT_EQ(p.run(1), lines);
    }
    Project p;
    p.add("lead", lead, tone);
    p.add("anti", late, late);
    p.add("silent", AudioBuffer(2, n, 0.0), AudioBuffer(2, n, 0.0));
    const auto lines = p.run();
    // Column 31 is just behind the level. Only a negative coefficient and a silent tap are on
    // offer, so no name is printed, though the level still earns the warning.
    EXPECT_EQ(lines[4].substr(31), " dB     <-- check this") << lines[4];
}

}  // namespace
}  // namespace varnel
