#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <chrono>
#include <random>
#include <thread>

#include "platform/fft.h"
#include "report/band_fft_internal.h"
#include "report/leak_engine_internal.h"
#include "report/report_internal.h"
#include "report/series_stats_internal.h"
#include "support/capture.h"
#include "support/noise.h"
#include "support/reference.h"

namespace varnel {
namespace {

using testing::captured_stdout;
using testing::lines_of;

using testing::gaussian::noise;

TEST(ReportWindows, OddAndAtLeastThree) {
    struct Case {
        int64_t sr, report, envelope;
    } cases[] = {{22050, 1103, 441}, {44100, 2205, 883}, {48000, 2401, 961}, {96000, 4801, 1921}, {40, 3, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(report_window(c.sr), c.report) << c.sr;
        EXPECT_EQ(envelope_window(c.sr), c.envelope) << c.sr;
    }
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
            for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                  std::size_t{65537}, std::size_t{131072}, c.n - 2, c.n - 1}) {
                double s = 0.0;
                for (int64_t j = static_cast<int64_t>(i) - h; j <= static_cast<int64_t>(i) + h; ++j) {
                    int64_t k = j < 0 ? -j - 1 : (j >= static_cast<int64_t>(c.n) ? 2 * static_cast<int64_t>(c.n) - 1 - j : j);
                    s += v[static_cast<std::size_t>(k)];
                }
                EXPECT_NEAR(got[i], s / static_cast<double>(c.L), 1e-13) << i;
            }
            continue;
        }
        const std::vector<double> want = varnel::testing::mirrored_mean_reference(v, c.L);
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << c.n << "/" << c.L << " at " << i;
    }
}

// The envelope is the square root of the mirrored moving average of the
// squared channel mean, to the bit, over any range that starts at 0 or at a
// multiple of kAnchorEvery: windows longer than the signal, the ends, and
// ranges that cross the points where the sums start afresh.
TEST(MonoEnvelope, IsTheMovingAverageOfTheSquaredMean) {
    struct Case {
        std::size_t channels, n;
        int64_t L, i0, i1;
    } cases[] = {{1, 5, 23, 0, 5}, {2, 40, 9, 0, 40}, {3, 1000, 883, 0, 1000}, {2, 200000, 883, 0, 200000},
                 {2, 200000, 883, 65536, 131072}, {2, 200000, 883, 131072, 200000}};
    for (const auto& c : cases) {
        const AudioBuffer x = noise(c.channels, c.n, static_cast<unsigned>(c.n + c.channels));
        std::vector<double> squares(c.n), mean(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            double m = 0.0;
            for (std::size_t k = 0; k < c.channels; ++k) m += x(k, i);
            m /= static_cast<double>(c.channels);
            squares[i] = m * m;
        }
        mirrored_moving_average(squares, c.L, mean);
        std::vector<double> got(static_cast<std::size_t>(c.i1 - c.i0));
        mono_envelope(x.view(), c.L, c.i0, c.i1, got.data());
        for (int64_t i = c.i0; i < c.i1; ++i)
            ASSERT_EQ(got[static_cast<std::size_t>(i - c.i0)], std::sqrt(std::max(mean[static_cast<std::size_t>(i)], 0.0)))
                << c.n << "/" << c.L << " at " << i;
    }
}

TEST(Pearson, ValuesAndNoValues) {
    const std::vector<double> up{1, 2, 3, 4}, down{4, 3, 2, 1}, flat{2, 2, 2, 2}, zero{0, 0, 0, 0};
    EXPECT_NEAR(*pearson(up, up), 1.0, 1e-15);
    EXPECT_NEAR(*pearson(up, down), -1.0, 1e-15);
    EXPECT_NEAR(*pearson(up, std::vector<double>{1, 3, 2, 4}), 0.8, 1e-15);
    EXPECT_FALSE(pearson(up, flat));
    EXPECT_FALSE(pearson(zero, up));
    EXPECT_FALSE(pearson(std::vector<double>{}, std::vector<double>{}));
}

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
    const std::size_t n = stem.cols(), bins = static_cast<std::size_t>(nfft / 2 + 1);
    const int64_t L = report_window(sr);
    Matrix<double> leak(stem.rows(), n, 0.0);
    auto one_sided = [&](std::span<const double> x) {
        std::vector<double> padded(static_cast<std::size_t>(nfft), 0.0);
        std::copy(x.begin(), x.end(), padded.begin());
        std::vector<std::complex<double>> out(bins);
        fft::r2c(static_cast<std::size_t>(nfft), padded.data(), out.data());
        return out;
    };
    auto inverse = [&](std::vector<std::complex<double>> spectrum) {
        std::vector<double> out(static_cast<std::size_t>(nfft));
        fft::c2r(static_cast<std::size_t>(nfft), spectrum.data(), out.data());
        out.resize(n);
        for (double& v : out) v /= static_cast<double>(nfft);
        return out;
    };
    for (std::size_t c = 0; c < stem.rows(); ++c) {
        const auto E = one_sided(stem.row(c)), T = one_sided(tap.row(c));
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
            const auto num = varnel::testing::mirrored_mean_reference(ab, L), den = varnel::testing::mirrored_mean_reference(bb, L);
            for (std::size_t i = 0; i < n; ++i) {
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

// The narrow-band inverse against the full-length inverse real transform of
// the same spectrum: supports touching bin 0 and the last bin (whose
// imaginary parts the full inverse ignores), single bins, supports crossing a
// multiple of the span, the widest band it takes, and fewer frames than rows.
TEST(BandInverse, MatchesTheFullLengthInverse) {
    using cd = std::complex<double>;
    struct Case {
        std::size_t nfft, lo, hi;
        int64_t n;
    } cases[] = {{1024, 0, 1, 1000},    {1024, 0, 3, 700},     {1024, 512, 513, 1024}, {1024, 500, 513, 999},
                 {4096, 31, 97, 4000},  {4096, 63, 66, 2500},  {4096, 2000, 2049, 5}, {65536, 1000, 3048, 60000},
                 {65536, 30000, 32000, 65536}, {65536, 0, 700, 40000}, {1 << 20, 123456, 140000, 900000}, {4096, 1900, 2049, 4000}};
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    for (const auto& c : cases) {
        const BandInverse inverse(static_cast<int64_t>(c.nfft));
        const std::size_t S = band_span(inverse, c.lo, c.hi);
        ASSERT_GT(S, 0u) << c.nfft << " " << c.lo << " " << c.hi;
        const std::size_t bins = c.nfft / 2 + 1, K = c.hi - c.lo;
        std::vector<cd> x(bins), y(bins);
        std::vector<double> ones(K, 1.0);
        for (std::size_t j = c.lo; j < c.hi; ++j) {
            x[j] = cd(g(rng), g(rng));
            y[j] = cd(g(rng), g(rng));
        }
        auto work = fft::allocate<cd>(2 * S + inverse.workspace(S));
        pack_band(inverse, x.data(), ones.data(), c.lo, c.hi, work.get());
        pack_band(inverse, y.data(), ones.data(), c.lo, c.hi, work.get() + S);
        std::vector<double> a(static_cast<std::size_t>(c.n)), b(a.size());
        inverse_pair(inverse, {work.get(), work.get() + S, c.lo, c.hi, S}, {a.data(), b.data(), c.n}, work.get() + 2 * S);
        for (auto [spectrum, got] : {std::pair{&x, &a}, std::pair{&y, &b}}) {
            std::vector<cd> copy = *spectrum;
            std::vector<double> want(c.nfft);
            fft::c2r(c.nfft, copy.data(), want.data());
            double peak = 0.0;
            for (double v : want) peak = std::max(peak, std::abs(v));
            for (std::size_t t = 0; t < got->size(); ++t)
                ASSERT_NEAR((*got)[t], want[t], 1e-12 * peak) << c.nfft << " [" << c.lo << ", " << c.hi << ") at " << t;
        }
    }
    // Too wide to gain, or not a power of two: the caller runs the full inverse.
    EXPECT_EQ(band_span(BandInverse(4096), 0, 2049), 0u);
    EXPECT_EQ(band_span(BandInverse(4096), 1000, 1300), 0u);
    EXPECT_EQ(band_span(BandInverse(4096), 100, 100), 0u);
    EXPECT_EQ(band_span(BandInverse(3000), 10, 12), 0u);
}

// The leak exactly as defined, with full-length inverse transforms per band
// and the tested moving average.
Matrix<double> reference_leak(const AudioBuffer& stem, const AudioBuffer& tap, int64_t sr, const StreamedBandMasks& M,
                              int64_t nfft) {
    const std::size_t n = stem.cols(), len = static_cast<std::size_t>(nfft), bins = len / 2 + 1;
    const int64_t L = report_window(sr);
    Matrix<double> leak(stem.rows(), n, 0.0);
    auto one_sided = [&](std::span<const double> x) {
        std::vector<double> padded(len, 0.0);
        std::copy(x.begin(), x.end(), padded.begin());
        std::vector<std::complex<double>> out(bins);
        fft::r2c(len, padded.data(), out.data());
        return out;
    };
    std::vector<std::complex<double>> spectrum(bins);
    std::vector<double> full(len), a(n), b(n), ab(n), bb(n), num(n), den(n);
    auto band = [&](const std::vector<std::complex<double>>& X, const std::vector<double>& m, std::vector<double>& out) {
        for (std::size_t j = 0; j < bins; ++j) spectrum[j] = X[j] * m[j];
        fft::c2r(len, spectrum.data(), full.data());
        for (std::size_t i = 0; i < n; ++i) out[i] = full[i] / static_cast<double>(nfft);
    };
    for (std::size_t c = 0; c < stem.rows(); ++c) {
        const auto E = one_sided(stem.row(c)), T = one_sided(tap.row(c));
        for (const std::vector<double>& m : M) {
            band(E, m, a);
            band(T, m, b);
            for (std::size_t i = 0; i < n; ++i) {
                ab[i] = a[i] * b[i];
                bb[i] = b[i] * b[i];
            }
            mirrored_moving_average(ab, L, num);
            mirrored_moving_average(bb, L, den);
            for (std::size_t i = 0; i < n; ++i) {
                const double g = den[i] > 1e-14 ? std::clamp(num[i] / den[i], 0.0, 50.0) : 0.0;
                leak(c, i) += a[i] - g * b[i];
            }
        }
    }
    return leak;
}

// Notes with harmonics and decaying onsets over a little noise.
AudioBuffer musical(std::size_t channels, std::size_t frames, int64_t sr, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pitch(50.0, 2000.0);
    AudioBuffer out = noise(channels, frames, seed + 1, 0.01);
    const std::size_t note = std::max<std::size_t>(frames / 6, 1);
    for (std::size_t start = 0; start < frames; start += note) {
        const double f0 = pitch(rng);
        for (std::size_t i = start; i < std::min(frames, start + note); ++i) {
            const double t = static_cast<double>(i - start) / static_cast<double>(sr);
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
            for (std::size_t c = 0; c < channels; ++c) out(c, i) += 0.3 * std::exp(-4.0 * t) * v * (c ? 0.7 : 1.0);
        }
    }
    return out;
}

// Narrow and wide bands, many transform lengths, frames short of the length
// by a little and by a lot: the leak agrees with the definition to rounding,
// and does not depend on the number of workers.
TEST(ContaminationLeak, NarrowBandTransformsMatchTheFullLengthDefinition) {
    struct Case {
        int64_t sr, bands, nfft;
        std::size_t n;
        bool music;
    } cases[] = {{8000, 32, 4096, 3000, false},      {8000, 128, 16384, 9000, true},
                 {44100, 128, 65536, 40000, true},    {44100, 32, 65536, 65000, true},
                 {48000, 32, 131072, 100000, false},  {44100, 128, 131072, 70000, false},
                 {48000, 128, 8192, 50, false},
                 // Rows kept whole where they are transformed, twiddled by blocks and
                 // row by row; stretches added side by side and alone.
                 {8000, 16, 524288, 300000, true},
                 // Supports of 4097 to 32768 bins on rows of 65536.
                 {44100, 16, 1 << 20, 700000, true}};
    for (const auto& c : cases) {
        const StreamedBandMasks M(c.nfft, static_cast<double>(c.sr), c.bands);
        AudioBuffer tap = c.music ? musical(2, c.n, c.sr, 21) : noise(2, c.n, 21);
        AudioBuffer other = c.music ? musical(2, c.n, c.sr, 22) : noise(2, c.n, 22, 0.1);
        AudioBuffer stem(2, c.n);
        for (std::size_t i = 0; i < stem.size(); ++i) stem.data()[i] = 0.7 * tap.data()[i] + 0.3 * other.data()[i];
        double peak = 0.0;
        for (double v : stem.flat()) peak = std::max(peak, std::abs(v));
        const Matrix<double> want = reference_leak(stem, tap, c.sr, M, c.nfft);
        const Matrix<double> got = contamination_leak(stem.view(), tap.view(), c.sr, M, c.nfft, 1);
        const Matrix<double> many = contamination_leak(stem.view(), tap.view(), c.sr, M, c.nfft, 4);
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(got.data()[i], want.data()[i], 1e-11 * peak) << c.sr << "/" << c.bands << "/" << c.nfft << " at " << i;
            ASSERT_EQ(got.data()[i], many.data()[i]) << c.nfft << " at " << i;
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

    void add(const std::string& name, AudioBuffer stem, AudioBuffer tap) {
        names.push_back(name);
        est.set(name, std::move(stem));
        tap_buffers.set(name, std::move(tap));
    }
    std::vector<std::string> run(int workers = 0, int64_t memory = -1) const {
        StemViewMap taps;
        for (const auto& [name, buf] : tap_buffers) taps.set(name, buf.view());
        return lines_of(captured_stdout([&] { ContaminationReport(est, taps, names, sr, M, nfft, n, workers, memory).print(); }));
    }
};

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
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "--- contamination report ---");
    EXPECT_EQ(lines[2], "how much of each stem is not its own source, and what it looks like");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4].substr(0, 25), "  scaled         foreign ");
    EXPECT_LT(relative_of(lines[4]), -100.0);
    EXPECT_EQ(lines[4].find("<--"), std::string::npos);
    EXPECT_EQ(lines[5].substr(0, 25), "  untapped       foreign ");
    EXPECT_NEAR(relative_of(lines[5]), 0.0, 0.05);
    EXPECT_TRUE(lines[5].ends_with("  <-- check this"));
    EXPECT_EQ(lines[6], "  quiet          foreign    0.0 dB     <-- check this");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "  under -30 dB is clean, -20 to -30 is usually inaudible,");
    EXPECT_EQ(lines[9], "  above -20 dB you will probably hear it.");
    EXPECT_EQ(p.run(1), lines);
    // With no memory to spare the work runs one band and one stem at a time.
    EXPECT_EQ(p.run(4, 0), lines);
}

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
    // A single stem's leak is kept a channel at a time when memory is short.
    EXPECT_EQ(p.run(4, 0), lines);
}

// The leak of "lead" is a burst in the first half. Two identical taps follow
// it equally (the first in order is named), one loud only in the second half
// follows it negatively and is never named, nor is a silent tap.
TEST(Report, ResemblanceTakesTheFirstOfEqualAndOnlyPositiveCoefficients) {
    const std::size_t n = Project::n;
    AudioBuffer burst = noise(2, n, 5), late = noise(2, n, 6), tone(2, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            if (i >= n / 2) burst(c, i) = 0.0;
            if (i < n / 2) late(c, i) = 0.0;
            tone(c, i) = 0.4 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 8000.0);
        }
    }
    AudioBuffer lead = tone;
    for (std::size_t i = 0; i < lead.size(); ++i) lead.data()[i] += burst.data()[i];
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
        EXPECT_EQ(p.run(3, 0), lines);
    }
    Project p;
    p.add("lead", lead, tone);
    p.add("anti", late, late);
    p.add("silent", AudioBuffer(2, n, 0.0), AudioBuffer(2, n, 0.0));
    const auto lines = p.run();
    EXPECT_EQ(lines[4].substr(31), " dB     <-- check this") << lines[4];
}

// A report let go while its work runs stops at once, whatever stage its
// threads are in, and joins every one of them.
TEST(Report, DestroyedWhileWorkingStopsAndJoins) {
    constexpr int64_t sr = 8000, nfft = 16384;
    constexpr std::size_t n = 12000;
    const StreamedBandMasks M(nfft, static_cast<double>(sr), 32);
    std::vector<std::string> names;
    StemMap est, tap_buffers;
    for (uint64_t s = 0; s < 3; ++s) {
        names.push_back("stem" + std::to_string(s));
        est.set(names.back(), noise(2, n, 40 + s));
        tap_buffers.set(names.back(), noise(2, n, 50 + s));
    }
    StemViewMap taps;
    for (const auto& [name, buf] : tap_buffers) taps.set(name, buf.view());
    for (int delay_us = 0; delay_us < 4000; delay_us += 50) {
        ContaminationReport report(est, taps, names, sr, M, nfft, static_cast<int64_t>(n), 4);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
}

}  // namespace
}  // namespace varnel
