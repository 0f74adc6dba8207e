/*
 * Checks the numeric behaviour of the c14 array routines: a clamped ramp, a moving average with
 * clamped edges, a trailing mean, a lagged and decaying maximum, a masked quotient and a packed
 * complex product. Expected values come from rows worked by hand, from a brute-force reference, or
 * from the plain allocating form of a routine, against which its pooled and caller-buffer forms
 * are compared. Some comparisons allow a small tolerance, but many are exact or bitwise, so merely
 * reordering the arithmetic in a routine can fail them. Random inputs use fixed seeds, which keeps
 * a failing element reproducible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "c14/array_ops.h"
#include "c14/complex_product.h"
#include "c14/constants.h"
#include "core/errors.h"

namespace varnel {
namespace {

Matrix<double> row_matrix(std::vector<double> values) {
    Matrix<double> m(1, values.size());
    std::copy(values.begin(), values.end(), m.data());
    return m;
}

// Values are drawn as doubles from 0 to 2 and then converted to T, so one seed gives a float and a
// double matrix the same draws up to rounding. No value is negative; tests that need negative,
// huge or NaN cells plant them afterwards.
template <class T>
Matrix<T> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(0.0, 2.0);
    Matrix<T> m(rows, cols);
    for (T& v : m.flat()) v = static_cast<T>(dist(rng));
    return m;
}

// Reference: explicit window with clamped positions.
Matrix<double> brute_filter(const Matrix<double>& x, int64_t size) {
    Matrix<double> out(x.rows(), x.cols());
    const int64_t n = static_cast<int64_t>(x.cols());
    for (std::size_t r = 0; r < x.rows(); ++r)
        for (int64_t i = 0; i < n; ++i) {
            double s = 0.0;
            // The window starts size / 2 positions before i and holds exactly size positions. For
            // size 4 at i = 0 that is -2, -1, 0, 1, which clamps to 0, 0, 0, 1; on the row 1 2 3 4
            // 5 the sum is 1 + 1 + 1 + 2 = 5 and the mean 5/4.
            for (int64_t j = i - size / 2; j < i - size / 2 + size; ++j) s += x(r, std::clamp<int64_t>(j, 0, n - 1));
            out(r, i) = s / static_cast<double>(size);
        }
    return out;
}

// With t the clamped position between the edges, the result is t * t * (3 - 2t). For 0.3 in
// 0.2..0.6, t is 0.25 and the result 0.0625 * 2.5 = 0.15625. With the width held at 1e-12, 1.0 +
// 1e-6 lands at t = 1e6 and clamps to 1, while a value equal to the edge stays at 0.
TEST(Smoothstep, Ramp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value, edge0, edge1, expected;
    } cases[] = {
        {0.2, 0.2, 0.6, 0.0},    {0.6, 0.2, 0.6, 1.0},     {0.4, 0.2, 0.6, 0.5},   {-3.0, 0.2, 0.6, 0.0},
        {7.0, 0.2, 0.6, 1.0},    {0.3, 0.2, 0.6, 0.15625},
        // A width below 1e-12 is 1e-12: a step, never a reversed ramp.
        {1.0, 1.0, 1.0, 0.0},    {0.5, 1.0, 1.0, 0.0},     {1.0 + 1e-6, 1.0, 1.0, 1.0},
        {0.9, 1.0, 0.5, 0.0},    {1.5, 1.0, 0.5, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.edge0) + ".." + std::to_string(c.edge1));
        EXPECT_DOUBLE_EQ(_c14_smoothstep(c.value, c.edge0, c.edge1), c.expected);
        EXPECT_DOUBLE_EQ(_c14_smoothstep(std::vector<double>{c.value}, c.edge0, c.edge1)[0], c.expected);
        Matrix<float> f(1, 1, static_cast<float>(c.value));
        // The matrix form works in float, so it gets a looser tolerance. The step case survives
        // the narrowing because 1.0 + 1e-6 is still several float steps above 1.0.
        EXPECT_NEAR(_c14_smoothstep(f.view(), c.edge0, c.edge1)(0, 0), c.expected, 1e-6);
    }
    // NaN has to come through both forms. A clamp built from comparisons can turn it into 0 or 1,
    // depending on the order of its operands, and so hide bad input.
    EXPECT_TRUE(std::isnan(_c14_smoothstep(nan, 0.0, 1.0)));
    EXPECT_TRUE(std::isnan(_c14_smoothstep(Matrix<float>(1, 1, NAN).view(), 0.0, 1.0)(0, 0)));
}

TEST(Smoothstep, SinglePrecisionStaysSinglePrecision) {
    // Checked at compile time: a change that widens the result of the float form to double stops
    // the build here.
    static_assert(std::is_same_v<decltype(_c14_smoothstep(std::declval<MatrixView<const float>>(), 0.0, 1.0)),
                                 Matrix<float>>);
    // The ramp is evaluated in float: (v - e0) / w with e0 and w rounded to float.
    const float v = 0.3f;
    // 0.7f is the width of 0.1..0.8 as a float. The final comparison is exact, so the grouping (t
    // * t) * (3 - 2t) matters as much as the precision.
    const float t = (v - 0.1f) / 0.7f;
    const float want = (t * t) * (3.0f - 2.0f * t);
    Matrix<float> m(1, 1, v);
    EXPECT_EQ(_c14_smoothstep(m.view(), 0.1, 0.8)(0, 0), want);
}

// In the size 9 case the window is wider than the row. At index 0 it covers -4..4, so the first
// value counts four extra times: 4 * 1 + 15 = 19, giving 19/9. At index 1 it covers -3..5, giving
// 3 + 15 + 5 = 23.
TEST(UniformFilter, WorkedRows) {
    struct Case {
        int64_t size;
        std::vector<double> expected;
    } cases[] = {
        {3, {4.0 / 3, 2, 3, 4, 14.0 / 3}},
        {1, {1, 2, 3, 4, 5}},
        {4, {5.0 / 4, 7.0 / 4, 10.0 / 4, 14.0 / 4, 17.0 / 4}},  // one more frame before than after
        // Positions clamp to 1 on the left and 5 on the right.
        {9, {19.0 / 9, 23.0 / 9, 3, 31.0 / 9, 35.0 / 9}},
    };
    Matrix<double> row = row_matrix({1, 2, 3, 4, 5});
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        Matrix<double> out = _c14_uniform_filter1d(row.view(), c.size);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(out(0, i), c.expected[i], 1e-15);
    }
}

TEST(UniformFilter, MatchesReferenceForShortAndLongWindows) {
    // Sizes past the direct-sum limit and past the row length take the running-sum path.
    Matrix<double> x = random_matrix<double>(3, 300, 4);
    for (int64_t size : {2, 9, 64, 65, 101, 1001}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Matrix<double> got = _c14_uniform_filter1d(x.view(), size);
        Matrix<double> want = brute_filter(x, size);
        // A running sum adds and subtracts values in a different order from the reference, so the
        // last bits may differ; the bound leaves room for that but not for a value missing from a
        // window.
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(got.data()[i], want.data()[i], 1e-13) << i;
    }
}

// A window of zero or fewer positions has no mean, and dividing by its size would give no usable
// number, so both must be refused as ValueError.
TEST(UniformFilter, RefusesAnEmptyWindow) {
    Matrix<double> x = random_matrix<double>(2, 10, 3);
    EXPECT_THROW(_c14_uniform_filter1d(x.view(), 0), ValueError);
    EXPECT_THROW(_c14_uniform_filter1d(x.view(), -4), ValueError);
}

// The sum has to be kept in double and rounded to float once at the end. Accumulating in float
// would round at every addition, and the exact comparison would catch it.
TEST(UniformFilter, FloatResultIsTheRoundedDoubleMean) {
    Matrix<float> x = random_matrix<float>(2, 50, 5);
    Matrix<double> wide(2, 50);
    for (std::size_t i = 0; i < x.size(); ++i) wide.data()[i] = x.data()[i];
    Matrix<float> got = _c14_uniform_filter1d(x.view(), 9);
    Matrix<double> want = brute_filter(wide, 9);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got.data()[i], static_cast<float>(want.data()[i]));
}

// Bound i is rows * i / bands rounded down. For 1025 rows in 6 bands that gives 170.8 -> 170,
// 341.7 -> 341 and 512.5 -> 512. The first bound is 0 and the last is the row count, so
// neighbouring bands meet without gap or overlap and their sizes differ by at most one row.
TEST(UniformFilter, BandBounds) {
    struct Case {
        std::size_t rows, bands;
        std::vector<std::size_t> bounds;
    } cases[] = {
        {1025, 2, {0, 512, 1025}},
        {1025, 3, {0, 341, 683, 1025}},
        {1025, 4, {0, 256, 512, 768, 1025}},
        {1025, 5, {0, 205, 410, 615, 820, 1025}},
        {1025, 6, {0, 170, 341, 512, 683, 854, 1025}},
        {3, 3, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows in " + std::to_string(c.bands));
        EXPECT_EQ(_c14_band_bounds(c.rows, c.bands), c.bounds);
    }
}

// Splitting the rows into bands may change only who computes a row, not its value. The cases
// include more workers than rows (3 rows, 8 workers), a single row, and a single worker with a
// pool at hand.
TEST(UniformFilter, BandedResultIsIdenticalForEveryWorkerCount) {
    ThreadPool pool(8, "filter_test");
    struct Case {
        std::size_t rows;
        int workers;
    } cases[] = {{1025, 2}, {1025, 4}, {1025, 6}, {3, 8}, {1, 4}, {40, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.workers) + " workers");
        Matrix<float> x = random_matrix<float>(c.rows, 257, static_cast<unsigned>(c.rows));
        Matrix<float> plain = _c14_uniform_filter1d(x.view(), 9);
        Matrix<float> banded = _c14_uniform_filter1d(x.view(), 9, &pool, c.workers);
        ASSERT_EQ(banded.rows(), c.rows);
        // Exact equality: even a last-bit difference between the banded and the plain result
        // counts as a failure.
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(banded.data()[i], plain.data()[i]) << i;
    }
    // One pool serves all the cases, so its threads must be reused rather than added beyond its
    // size of 8.
    EXPECT_LE(pool.thread_count(), 8u);
}

TEST(UniformFilter, FailedSubmissionLeavesNoBandRunning) {
    ThreadPool pool(4);
    // Once shut down, the pool cannot take the bands. The filter has to pass that error on to its
    // caller instead of returning a partly filled matrix.
    pool.shutdown();
    Matrix<double> x = random_matrix<double>(16, 64, 6);
    EXPECT_THROW(_c14_uniform_filter1d(x.view(), 9, &pool, 4), std::runtime_error);
    // Without the pool the same call takes the unbanded path.
    EXPECT_NO_THROW(_c14_uniform_filter1d(x.view(), 9, &pool, 1));
}

// Element t is the mean of up to frames values before t, never including t itself. For 4 8 6 2
// with 2 frames: nothing precedes index 0, so 0; then 4; then (4 + 8) / 2 = 6; then (8 + 6) / 2 =
// 7. A longer span uses the values there are, and a span of 0 or less gives zeros.
TEST(PreviousMean, WorkedCases) {
    struct Case {
        std::vector<double> envelope;
        int64_t frames;
        std::vector<double> expected;
    } cases[] = {
        {{4, 8, 6, 2}, 2, {0, 4, 6, 7}},
        {{4, 8, 6, 2}, 3, {0, 4, 6, 6}},
        {{4, 8, 6, 2}, 4, {0, 4, 6, 6}},
        {{4, 8, 6, 2}, 1000, {0, 4, 6, 6}},
        {{4, 8, 6, 2}, 0, {0, 0, 0, 0}},
        {{4, 8, 6, 2}, -5, {0, 0, 0, 0}},
        {{9}, 39, {0}},
        {{}, 39, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("frames " + std::to_string(c.frames));
        EXPECT_EQ(_c14_previous_mean(c.envelope, c.frames), c.expected);
    }
}

// A single 1 at frame 0 makes the output show the weights directly: frame t is nonzero only when t
// is one of the lags.
TEST(History, ImpulseGivesTheLagWeights) {
    const std::size_t frames = 200;
    Matrix<double> current(1, frames, 0.0);
    current(0, 0) = 1.0;
    std::vector<double> onset_on(frames, 0.0), onset_off(frames, 1.0);
    onset_on[0] = 1.0;
    onset_off[0] = 0.0;
    // The decay is exp(-(lag * 256 / rate) / 0.42). For lag 4 at 48000 that is exp(-0.02133 /
    // 0.42), about 0.9505. Later comparisons with this lambda are exact, so its order of
    // operations has to follow the routine's.
    auto weight = [](int64_t lag) { return std::exp(-(static_cast<double>(lag * 256) / 48000.0) / 0.42); };
    EXPECT_NEAR(weight(4), 0.9505, 1e-4);
    EXPECT_NEAR(weight(144), 0.1606, 1e-4);

    auto [history, transient] = _c14_history(current.view(), onset_on, 48000);
    std::vector<double> expected(frames, 0.0);
    for (int64_t lag : C14_HISTORY_LAGS) expected[lag] = weight(lag);
    for (std::size_t t = 0; t < frames; ++t) {
        EXPECT_EQ(history(0, t), expected[t]) << t;
        EXPECT_EQ(transient(0, t), expected[t]) << t;
    }
    // The onset weight is that of the earlier frame, not of frame t.
    auto [history2, transient2] = _c14_history(current.view(), onset_off, 48000);
    for (std::size_t t = 0; t < frames; ++t) {
        EXPECT_EQ(history2(0, t), expected[t]);
        EXPECT_EQ(transient2(0, t), 0.0);
    }
}

// Contributions are combined by maximum, not by sum, and each row stands alone.
TEST(History, KeepsTheLargestWeightedEarlierValue) {
    // Two rows: the later, smaller impulse loses to the decayed earlier one where both reach.
    Matrix<double> current(2, 60, 0.0);
    current(0, 0) = 1.0;
    current(0, 3) = 0.5;
    current(1, 10) = 2.0;
    std::vector<double> onset(60, 0.5);
    auto [history, transient] = _c14_history(current.view(), onset, 44100);
    auto w = [](int64_t lag) { return std::exp(-(static_cast<double>(lag * 256) / 44100.0) / 0.42); };
    // At frame 7 the candidates are about 0.91 from the value 1.0 and about 0.47 from the value
    // 0.5, so the older one wins.
    EXPECT_EQ(history(0, 7), w(7));       // lag 7 from frame 0 beats lag 4 from frame 3
    EXPECT_EQ(history(0, 14), 0.5 * w(11));  // only frame 3, at lag 11, reaches frame 14
    // The transient takes one more factor, the onset of the source frame, here 0.5.
    EXPECT_EQ(transient(0, 14), 0.5 * w(11) * 0.5);
    EXPECT_EQ(history(1, 50), 2.0 * w(40));
    // The impulse sits in this very frame, and a frame does not count toward its own history.
    EXPECT_EQ(history(1, 10), 0.0);
}

// A lag contributes only if it is smaller than the frame count. With 4 frames the last index is 3,
// so lag 4 reaches nothing; a fifth frame makes room for it.
TEST(History, ShortInputsUseOnlyTheLagsThatFit) {
    struct Case {
        std::size_t frames;
        std::vector<int64_t> nonzero;
    } cases[] = {{20, {4, 7, 11, 17}}, {4, {}}, {5, {4}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        Matrix<double> current(1, c.frames, 0.0);
        current(0, 0) = 1.0;
        auto [history, transient] = _c14_history(current.view(), std::vector<double>(c.frames, 1.0), 44100);
        std::vector<int64_t> got;
        for (std::size_t t = 0; t < c.frames; ++t)
            if (history(0, t) != 0.0) got.push_back(static_cast<int64_t>(t));
        EXPECT_EQ(got, c.nonzero);
    }
    Matrix<double> current(1, 10, 1.0);
    // The onset needs one value per frame; 9 values for 10 frames are refused.
    EXPECT_THROW(_c14_history(current.view(), std::vector<double>(9, 1.0), 44100), ValueError);
}

// Where the mask is set, the result is score / denominator, here 3 / 2 = 1.5. Elsewhere it is the
// equal share 1 / count, so an empty mask with a count of 3 gives 1/3 everywhere.
TEST(Normalized, SharesAndErrors) {
    Matrix<double> den(2, 2, 2.0);
    Matrix<float> score(2, 2, 3.0f);
    Matrix<uint8_t> none(2, 2, 0);
    Matrix<double> r = _c14_normalized(score.view(), den.view(), none.view(), 3);
    for (double v : r.flat()) EXPECT_EQ(v, 1.0 / 3.0);

    Matrix<uint8_t> some(2, 2, 0);
    some(0, 1) = 1;
    some(1, 0) = 1;
    r = _c14_normalized(score.view(), den.view(), some.view(), 4);
    EXPECT_EQ(r(0, 0), 0.25);
    EXPECT_EQ(r(0, 1), 1.5);  // no clipping
    EXPECT_EQ(r(1, 0), 1.5);
    EXPECT_EQ(r(1, 1), 0.25);

    // A float score is widened before the division.
    Matrix<float> tenth(1, 1, 0.1f);
    Matrix<double> three(1, 1, 3.0);
    Matrix<uint8_t> on(1, 1, 1);
    // The exact comparison separates double(0.1f) / 3 from a quotient computed in float or from
    // the double 0.1.
    EXPECT_EQ(_c14_normalized(tenth.view(), three.view(), on.view(), 1)(0, 0), static_cast<double>(0.1f) / 3.0);

    // A count of 0 leaves the equal share undefined, so it has to raise instead of yielding
    // infinity.
    EXPECT_THROW(_c14_normalized(score.view(), den.view(), some.view(), 0), ZeroDivisionError);
    Matrix<double> wrong(2, 3, 1.0);
    EXPECT_THROW(_c14_normalized(wrong.view(), den.view(), some.view(), 2), ValueError);
    EXPECT_THROW(_c14_normalized(score.view(), den.view(), Matrix<uint8_t>(1, 2, 1).view(), 2), ValueError);
}

// The caller-buffer forms give the allocating forms' values bit for bit, into
// buffers that hold stale values, through strided views and (smoothstep) in
// place, and refuse outputs of another shape.
template <class T>
bool same_bits(MatrixView<const T> a, MatrixView<const T> b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    // Rows are compared one by one because a view may have unrelated cells between its rows.
    // memcmp also accepts identical NaNs and tells 0.0 from -0.0, neither of which == does.
    for (std::size_t r = 0; r < a.rows; ++r)
        if (std::memcmp(a.row(r).data(), b.row(r).data(), a.cols * sizeof(T)) != 0) return false;
    return true;
}

TEST(CallerBuffers, MatchTheAllocatingForms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Matrix<double> values = random_matrix<double>(3, 200, 11);
    // Planted cells: NaN must propagate identically in both forms, and the negative and huge
    // values lie outside the range of the random draws.
    values(0, 3) = nan;
    values(1, 7) = -1.0;
    values(2, 9) = 1e300;
    const std::size_t rows = values.rows(), cols = values.cols();
    // Outputs as column windows of wider, stale buffers: the stride differs.
    Matrix<double> stale_a(rows, cols + 5, 7.5), stale_b(rows, cols + 5, 7.5);
    MatrixView<double> out_a = stale_a.view().columns(2, 2 + cols);
    MatrixView<double> out_b = stale_b.view().columns(2, 2 + cols);

    // An ordinary ramp, a ramp of zero width and one with reversed edges.
    for (auto [e0, e1] : {std::pair{0.2, 1.4}, std::pair{1.0, 1.0}, std::pair{3.0, -1.0}}) {
        const std::vector<double> expected = _c14_smoothstep(values.row(0), e0, e1);
        std::vector<double> got(cols, 9.0);
        _c14_smoothstep(values.row(0), e0, e1, got);
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), cols * sizeof(double)), 0);
        std::vector<double> in_place(values.row(0).begin(), values.row(0).end());
        // Input and output are the same buffer, so each value must be read before its cell is
        // overwritten.
        _c14_smoothstep(in_place, e0, e1, in_place);
        EXPECT_EQ(std::memcmp(in_place.data(), expected.data(), cols * sizeof(double)), 0);
    }

    {
        std::vector<double> onset(cols);
        for (std::size_t t = 0; t < cols; ++t) onset[t] = (t % 5) * 0.25;
        auto [history, transient] = _c14_history(values.view(), onset, 44100);
        _c14_history(values.view(), onset, 44100, out_a, out_b);
        EXPECT_TRUE(same_bits<double>(out_a, history.view()));
        EXPECT_TRUE(same_bits<double>(out_b, transient.view()));
        // One output is a column short; the other being right does not make the call acceptable.
        EXPECT_THROW(_c14_history(values.view(), onset, 44100, out_a.columns(0, cols - 1), out_b), ValueError);
    }

    {
        Matrix<double> den = random_matrix<double>(rows, cols, 12);
        Matrix<uint8_t> active(rows, cols);
        // Every third cell is inactive, so both the quotient and the equal share occur.
        for (std::size_t k = 0; k < active.size(); ++k) active.data()[k] = k % 3 != 0;
        Matrix<float> score = random_matrix<float>(rows, cols, 13);
        _c14_normalized(score.view(), den.view(), active.view(), 3, out_a);
        EXPECT_TRUE(same_bits<double>(out_a, _c14_normalized(score.view(), den.view(), active.view(), 3).view()));
        // The same call with a double score, which also carries the planted NaN into the result.
        _c14_normalized(values.view(), den.view(), active.view(), 2, out_a);
        EXPECT_TRUE(same_bits<double>(out_a, _c14_normalized(values.view(), den.view(), active.view(), 2).view()));
        EXPECT_THROW(_c14_normalized(score.view(), den.view(), active.view(), 3, out_a.columns(1, cols)), ValueError);
        EXPECT_THROW(_c14_normalized(score.view(), den.view(), active.view(), 0, out_a), ZeroDivisionError);
    }

    {
        ThreadPool pool(3, "test-band");
        Matrix<float> source = random_matrix<float>(rows, cols, 14);
        Matrix<float> out(rows, cols, 5.0f);
        for (int64_t size : {1, 9, 100}) {
            // Three rows and three workers put one row in each band. The reference on the next
            // line runs without a pool, so this covers the banding and the caller's buffer
            // together.
            _c14_uniform_filter1d(source.view(), size, out.view(), &pool, 3);
            EXPECT_TRUE(same_bits<float>(out.view(), _c14_uniform_filter1d(source.view(), size).view()));
        }
        _c14_uniform_filter1d(values.view(), 9, out_a);
        EXPECT_TRUE(same_bits<double>(out_a, _c14_uniform_filter1d(values.view(), 9).view()));
        EXPECT_THROW(_c14_uniform_filter1d(source.view(), 9, Matrix<float>(rows, cols + 1).view()), ValueError);
    }
}

#if VARNEL_COMPLEX_QUADS
// Four products on a vector round each lane as the scalar product does,
// signed zeros, tiny and huge parts included.
TEST(ComplexQuad, ProductsRoundAsTheScalarProduct) {
    using cd = std::complex<double>;
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // The fixed parts reach the limits of double: 1e-300 squared underflows to 0 and 3e300 squared
    // overflows. The random parts added below spread over magnitudes from about 1e-20 to 1e20.
    std::vector<double> parts = {0.0, -0.0, 1.0, -1.0, 1e-300, -3e300, 0.1, 1.0 / 3.0};
    for (int i = 0; i < 2000; ++i) parts.push_back(dist(rng) * std::pow(10.0, dist(rng) * 20.0));
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    for (int trial = 0; trial < 5000; ++trial) {
        alignas(64) cd a[4], b[4], ab[4];
        for (int u = 0; u < 4; ++u) {
            a[u] = cd(parts[pick(rng)], parts[pick(rng)]);
            b[u] = cd(parts[pick(rng)], parts[pick(rng)]);
        }
        ComplexQuad vb;
        load_quad(b, vb);
        // Only the second operand is packed by load_quad; the first is read from the plain array.
        product(a, vb, ab);
        for (int u = 0; u < 4; ++u) {
            const cd want = product(a[u], b[u]);
            // Compared as bytes because 0.0 == -0.0 would hide a lost sign, and a NaN would not
            // even equal itself.
            EXPECT_EQ(std::memcmp(&ab[u], &want, sizeof want), 0) << a[u] << " " << b[u];
        }
    }
}
#endif

}  // namespace
}  // namespace varnel
