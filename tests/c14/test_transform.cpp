/*
 * Checks a windowed Fourier transform with 2048-sample segments, 256-sample hops and 1025 bins,
 * together with its overlap-add inverse. Seeded random signals and spectra pass through the
 * double- and single-precision forms. Results are held within a tolerance against a slow reference
 * that sums the definitions directly, or against the input signal. Bitwise comparison serves where
 * worker count, sample rate or calling form must not alter a value.
 */
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "c14/constants.h"
#include "c14/transform.h"
#include "core/errors.h"

using namespace varnel;

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;

std::vector<double> random_signal(int64_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    return x;
}

// Sizes that differ are recorded as a failure without ending the test; the loop then stays within
// the shorter input, so the result covers the common prefix.
double max_abs_diff(std::span<const double> a, std::span<const double> b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// Compares bytes, not values: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
// same bits. The shapes are checked first so that memcmp reads the same number of bytes from both.
template <class T>
bool bitwise_equal(const Matrix<T>& a, const Matrix<T>& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

Matrix<cf> to_single(const Matrix<cd>& m) {
    Matrix<cf> out(m.rows(), m.cols());
    for (std::size_t i = 0; i < m.size(); ++i)
        out.data()[i] = cf(float(m.data()[i].real()), float(m.data()[i].imag()));
    return out;
}

// Direct evaluation of the transform pair from its definition, for small inputs.
struct Reference {
    // One full period each: w is the periodic Hann window, which starts at 0, peaks at 1 for n =
    // 1024 and sums to 1024; cosine and sine are lookup tables for the phase.
    std::vector<double> w, cosine, sine;
    Reference() : w(2048), cosine(2048), sine(2048) {
        for (int n = 0; n < 2048; ++n) {
            w[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 2048.0);
            cosine[n] = std::cos(2.0 * std::numbers::pi * n / 2048.0);
            sine[n] = std::sin(2.0 * std::numbers::pi * n / 2048.0);
        }
    }

    cd forward(const std::vector<double>& x, int64_t k, int64_t f) const {
        cd acc = 0;
        for (int64_t n = 0; n < 2048; ++n) {
            // Segment f begins 1024 samples before its centre at 256 f, so f = 0 covers -1024 to
            // 1023. Skipping indices outside the signal has the same effect as padding it with
            // zeros.
            int64_t i = 256 * f - 1024 + n;
            if (i < 0 || i >= int64_t(x.size())) continue;
            // The phase repeats every 2048 steps, so k * n reduces to a table index: k = 1023 and
            // n = 2047 give 2094081, which leaves 1025.
            int64_t p = (k * n) % 2048;
            acc += w[n] * x[i] * cd(cosine[p], -sine[p]);
        }
        // Dividing by the window's sum makes a constant signal appear in bin 0 with its own
        // amplitude.
        return acc / 1024.0;
    }

    std::vector<double> inverse(const Matrix<cd>& stft, int64_t frames) const {
        const int64_t F = int64_t(stft.cols());
        // The last segment starts at 256 * (F - 1) and is 2048 long, so the sum ends at 256 * (F +
        // 7); F = 10 needs 4352 cells.
        std::vector<double> grid((F + 7) * 256, 0.0), weight((F + 7) * 256, 0.0);
        for (int64_t f = 0; f < F; ++f) {
            for (int64_t n = 0; n < 2048; ++n) {
                // Bins 0 and 1024 have no separate mirror bin and their basis functions are 1 and
                // alternating signs, so only their real parts count and neither is doubled. Bins 1
                // to 1023 also stand for their conjugate mirrors, hence the factor 2 below.
                double s = stft(0, f).real() + ((n & 1) ? -1.0 : 1.0) * stft(1024, f).real();
                for (int64_t k = 1; k < 1024; ++k) {
                    int64_t p = (k * n) % 2048;
                    s += 2.0 * (stft(k, f).real() * cosine[p] - stft(k, f).imag() * sine[p]);
                }
                // 1/2048 completes the inverse Fourier sum and 1024 undoes the scaling of forward.
                // The segment already carries the window once; applying w again yields the signal
                // times w squared, which the summed weight divides out.
                grid[256 * f + n] += s / 2048.0 * 1024.0 * w[n];
                weight[256 * f + n] += w[n] * w[n];
            }
        }
        std::vector<double> out;
        // Drops the 1024 cells before the centre of the first segment and the 1024 from the centre
        // of the last one, leaving at most 4352 - 2048 = 2304 samples for F = 10.
        for (int64_t i = 1024; i < int64_t(grid.size()) - 1024 && int64_t(out.size()) < frames; ++i)
            out.push_back(grid[i] / (weight[i] > 1e-10 ? weight[i] : 1.0));
        return out;
    }
};

}  // namespace

TEST(C14Transform, FrameCountsAndLengths) {
    struct Case {
        int64_t n, frames;
    };
    // Lengths on both sides of a hop boundary show the count to be 1 + ceil(n / 256): 2048 / 256 =
    // 8 gives 9, and one sample more gives 10.
    for (Case c : {Case{2048, 9}, Case{2049, 10}, Case{2304, 10}, Case{2305, 11}}) {
        SCOPED_TRACE(c.n);
        auto x = random_signal(c.n, 1);
        auto stft = _c14_transform(x, 44100);
        EXPECT_EQ(stft.rows(), 1025u);
        EXPECT_EQ(int64_t(stft.cols()), c.frames);
        EXPECT_EQ(c14_frame_count(c.n), c.frames);
        // The inverse returns at most 256 * (F - 1) samples.
        EXPECT_EQ(int64_t(_c14_inverse(stft, c.n, 44100).size()), c.n);
        EXPECT_EQ(int64_t(_c14_inverse(stft, 1 << 20, 44100).size()), 256 * (c.frames - 1));
    }
}

TEST(C14Transform, MatchesDirectEvaluation) {
    // Frame placement (segment f centred on sample 256 f), the window and the
    // scaling, checked cell by cell against the definition, edge frames included.
    Reference ref;
    auto x = random_signal(2049, 2);
    auto stft = _c14_transform(x, 44100);
    // With 2049 samples, segments 0 and 1 begin before the signal, segment 4 covers samples 0 to
    // 2047, and 8 and 9 run past the end.
    for (int64_t f : {0, 1, 4, 8, 9})
        for (int64_t k : {0, 1, 3, 511, 1023, 1024}) {
            cd want = ref.forward(x, k, f);
            EXPECT_NEAR(stft(k, f).real(), want.real(), 1e-13) << "k=" << k << " f=" << f;
            EXPECT_NEAR(stft(k, f).imag(), want.imag(), 1e-13) << "k=" << k << " f=" << f;
        }
}

TEST(C14Transform, InverseOfArbitrarySpectrumMatchesOverlapAdd) {
    // A spectrum that is no transform of anything, with imaginary parts in bins
    // 0 and 1024 that must be ignored: checks the re-windowing, the summed
    // squared window at both ends and the trimming. 77 frames span several
    // gathered blocks of frames, the last one partial.
    Reference ref;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    for (int64_t F : {int64_t(10), int64_t(77)}) {
        Matrix<cd> stft(1025, F);
        for (auto& v : stft.flat()) v = cd(g(rng), g(rng));
        // The second length ends inside a hop: for F = 10 the two are 2304 and 2000.
        for (int64_t frames : {256 * (F - 1), 256 * (F - 1) - 304}) {
            SCOPED_TRACE(testing::Message() << "F=" << F << " frames=" << frames);
            auto want = ref.inverse(stft, frames);
            auto got = _c14_inverse(stft, frames, 44100);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LT(max_abs_diff(got, want), 1e-11);
        }
    }
}

TEST(C14Transform, RoundTrips) {
    for (int64_t n : {2048, 2049, 5000}) {
        SCOPED_TRACE(n);
        auto x = random_signal(n, 4 + unsigned(n));
        auto stft = _c14_transform(x, 48000);
        // Double precision throughout: back to 64-bit rounding.
        EXPECT_LT(max_abs_diff(_c14_inverse(stft, n, 48000), x), 1e-14);
        // Asked for one sample fewer: the signal without its last sample.
        auto shorter = _c14_inverse(stft, n - 1, 48000);
        EXPECT_LT(max_abs_diff(shorter, std::span<const double>(x).first(n - 1)), 1e-14);
        // Stored in single precision in between: single-precision accuracy, and
        // the overlap-add and its division run in single precision, so every
        // sample is a 32-bit value widened.
        const auto back_single = _c14_inverse(to_single(stft), n, 48000);
        EXPECT_LT(max_abs_diff(back_single, x), 2e-6);
        for (double v : back_single) ASSERT_EQ(double(float(v)), v);
        // Single-precision samples in, single-precision spectrum out.
        std::vector<float> xf(x.begin(), x.end());
        Matrix<cf> sf = _c14_transform(std::span<const float>(xf), 48000);
        EXPECT_EQ(sf.cols(), stft.cols());
        // The expected signal is the rounded xf, not x, so rounding the input does not count
        // towards the error.
        EXPECT_LT(max_abs_diff(_c14_inverse(sf, n, 48000), std::vector<double>(xf.begin(), xf.end())), 2e-6);
    }
}

TEST(C14Transform, CosineAtBinCentreHasHalfItsAmplitude) {
    const int64_t n = 8192;
    const double a = 0.7;
    // The Hann window spreads a line by one bin to each side, so even k = 1, two bins from its
    // mirror at -1, receives nothing from the other half. Bin 1024 is its own mirror and would
    // keep the whole amplitude, which the expected value below does not provide for.
    for (int64_t k : {0, 1, 37, 512, 1023}) {
        SCOPED_TRACE(k);
        std::vector<double> x(n);
        for (int64_t i = 0; i < n; ++i) x[i] = a * std::cos(2.0 * std::numbers::pi * double(k * i) / 2048.0);
        auto stft = _c14_transform(x, 44100);
        // A constant lands wholly in bin 0; any other bin centre splits into two halves.
        const double want = k == 0 ? a : a / 2;
        // Frames whose segment lies wholly inside the signal: 4 .. (n - 1024) / 256.
        for (int64_t f = 4; f <= (n - 1024) / 256; ++f) EXPECT_NEAR(std::abs(stft(k, f)), want, 1e-12) << f;
    }
}

TEST(C14Transform, WorkersAndRateChangeNoValue) {
    // Long enough to be split across four threads.
    const int64_t n = 70000;
    auto x = random_signal(n, 5);
    std::vector<float> xf(x.begin(), x.end());
    // Single-worker results are the baseline. Because the comparison is bitwise, adding
    // overlapping frames in an order that depends on the thread split can fail here even when the
    // error is tiny.
    auto base = _c14_transform(x, 44100, 1);
    auto base_f = _c14_transform(std::span<const float>(xf), 44100, 1);
    auto back = _c14_inverse(base, n, 44100, 1);
    auto back_f = _c14_inverse(base_f, n, 44100, 1);
    for (int workers : {2, 3, 4}) {
        SCOPED_TRACE(workers);
        EXPECT_TRUE(bitwise_equal(_c14_transform(x, 44100, workers), base));
        EXPECT_TRUE(bitwise_equal(_c14_transform(std::span<const float>(xf), 44100, workers), base_f));
        EXPECT_TRUE(bitwise_equal(_c14_inverse(base, n, 44100, workers), back));
        EXPECT_TRUE(bitwise_equal(_c14_inverse(base_f, n, 44100, workers), back_f));
    }
    EXPECT_TRUE(bitwise_equal(_c14_transform(x, 8000, 3), base));
    EXPECT_TRUE(bitwise_equal(_c14_inverse(base, n, 8000, 3), back));
}

TEST(C14Transform, InverseIsLinear) {
    const int64_t n = 3000;
    auto x = random_signal(n, 6);
    auto stft = _c14_transform(x, 44100);
    Matrix<cd> quarter(stft.rows(), stft.cols()), three_quarters(stft.rows(), stft.cols());
    for (std::size_t i = 0; i < stft.size(); ++i) {
        quarter.data()[i] = stft.data()[i] * 0.25;
        three_quarters.data()[i] = stft.data()[i] * 0.75;
    }
    auto a = _c14_inverse(quarter, n, 44100);
    auto b = _c14_inverse(three_quarters, n, 44100);
    auto whole = _c14_inverse(stft, n, 44100);
    for (int64_t i = 0; i < n; ++i) a[i] += b[i];
    EXPECT_LT(max_abs_diff(a, whole), 1e-14);
    EXPECT_LT(max_abs_diff(a, x), 1e-14);
}

TEST(C14Transform, CallerBufferFormsMatchAllocatingForms) {
    const int64_t n = 20000;
    auto x = random_signal(n, 7);
    const int64_t F = c14_frame_count(n);
    auto stft = _c14_transform(x, 44100, 1);

    // 64-bit samples into a single-precision target: the spectrum rounded value by value.
    Matrix<cf> single(1025, F);
    _c14_transform(x, single.view(), 2);
    EXPECT_TRUE(bitwise_equal(single, to_single(stft)));

    Matrix<cd> into(1025, F);
    _c14_transform(x, into.view(), 1);
    EXPECT_TRUE(bitwise_equal(into, stft));

    // A column view of a wider matrix reads with the view's stride.
    Matrix<cf> wide(1025, F + 5);
    // The copy fills columns 2 to F + 1, with two columns before it and three after, so
    // consecutive rows of the view are not adjacent in memory.
    for (int64_t k = 0; k < 1025; ++k)
        for (int64_t f = 0; f < F; ++f) wide(k, f + 2) = single(k, f);
    // The 100 extra cells hold -1.0 as a marker; the check of out[n] below detects a write just
    // past the span.
    std::vector<double> out(n + 100, -1.0);
    EXPECT_EQ(_c14_inverse(wide.view().columns(2, F + 2), std::span<double>(out).first(n), 2), n);
    EXPECT_TRUE(bitwise_equal(std::vector<double>(out.begin(), out.begin() + n), _c14_inverse(single, n, 44100)));
    EXPECT_EQ(out[n], -1.0);

    // Weights x spectrum formed cell by cell in double precision.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix<double> weights(1025, F);
    Matrix<cd> product(1025, F);
    // Cells are widened before the multiplication, so the weighted form can match product only if
    // it does not round its products to single precision.
    for (std::size_t i = 0; i < weights.size(); ++i) {
        double wv = u(rng);
        cf s = single.data()[i];
        weights.data()[i] = wv;
        product.data()[i] = cd(wv * double(s.real()), wv * double(s.imag()));
    }
    std::vector<double> weighted(n);
    EXPECT_EQ(_c14_inverse(weights, single, weighted, 3), n);
    EXPECT_TRUE(bitwise_equal(weighted, _c14_inverse(product, n, 44100)));
}

TEST(C14Transform, MisshapenArraysAreRefusedNotOverrun) {
    // 2048 samples need 1025 rows and 9 columns. Each call below gets an array one bin or one
    // frame short; in the weighted call it is the weights that disagree with a well-shaped
    // spectrum.
    auto x = random_signal(2048, 9);
    Matrix<cd> wrong_bins(1024, 9);
    Matrix<cf> wrong_bins_f(1024, 9);
    Matrix<cd> wrong_frames(1025, 8);
    Matrix<cf> stft_f(1025, 9);
    Matrix<double> weights(1025, 8);
    std::vector<double> out(2048);
    EXPECT_THROW(_c14_inverse(wrong_bins, 2048, 44100), ValueError);
    EXPECT_THROW(_c14_inverse(wrong_bins_f, std::span<double>(out)), ValueError);
    EXPECT_THROW(_c14_inverse(weights, stft_f, out), ValueError);
    EXPECT_THROW(_c14_transform(x, wrong_frames.view()), ValueError);
}
