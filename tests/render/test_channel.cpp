// The interval window and the channel entry point's time splitting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "c14/resources.h"
#include "fixtures.h"
#include "render/channel.h"
#include "render/full_render.h"

namespace varnel {
namespace {

using testing::noise;
using testing::scratch_entries;
using testing::spans;
using testing::no_threads_named;

TEST(IntervalWindow, ContextOnTheHopGridClippedToTheSignal) {
    struct Case {
        int64_t n, start, stop, window_start, window_stop;
    };
    // The expected windows fit start rounded down to a multiple of 256, less 65536, and stop
    // rounded up to one, plus 32768, both clipped to the signal. For the first row, 882000 goes
    // down to 881920 and gives 816384; 1764000 goes up to 1764096 and gives 1796864.
    const Case cases[] = {
        {2646000, 882000, 1764000, 816384, 1796864},
        {2646000, 0, 882000, 0, 914944},
        {2646000, 1764000, 2646000, 1698304, 2646000},
        {5000, 300, 1000, 0, 5000},
        {882010, 0, 882000, 0, 882010},
        {200000, 65791, 65792, 0, 98560},  // 255 frames of context past the first hop
        {300000, 131073, 131074, 65536, 164096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(_c14_interval_window(c.start, c.stop, c.n), std::make_pair(c.window_start, c.window_stop));
    }
}

TEST(IntervalWindow, CutRenderEqualsTheWholeRenderOverTheSameSignal) {
    // The window of (300, 1000) in 5000 frames is the whole signal, reached
    // through the cut path with start 300 and stop 1000.
    std::vector<std::vector<double>> models{noise(5000, 1), noise(5000, 2)};
    const auto residual = noise(5000, 3, 0.1);
    const auto whole = _render_transient_release_tail_channel_full(spans(models), residual, 8000);
    const auto part = _render_transient_release_tail_channel_interval(spans(models), residual, 8000, 300, 1000);
    // Checked before the loop, which reads 700 columns. Column 0 of the part is frame 300 of the
    // whole, and the values must match exactly, not nearly.
    ASSERT_EQ(part.cols(), 700u);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 700; ++c) ASSERT_EQ(part(r, c), whole(r, 300 + c));
}

TEST(TimeSplit, IntervalGrid) {
    using Bounds = std::vector<std::pair<int64_t, int64_t>>;
    // At 44100 Hz, 2646000 frames are 60 s. One frame less is not split at all, and the empty list
    // says so.
    EXPECT_TRUE(_c14_split_intervals(0, 2645999, 44100).empty());
    EXPECT_EQ(_c14_split_intervals(0, 2646000, 44100),
              (Bounds{{0, 882000}, {882000, 1764000}, {1764000, 2646000}}));
    // One frame over 60 s no longer fits three intervals of 20 s, so there are four. A quarter is
    // 661500.25 frames; the bounds are cut to whole frames and the last interval takes the odd
    // one, 661501 in all.
    EXPECT_EQ(_c14_split_intervals(0, 2646001, 44100),
              (Bounds{{0, 661500}, {661500, 1323000}, {1323000, 1984500}, {1984500, 2646001}}));
    // The length decides the split, not the stop: 2646000 frames from 100 on give the same three
    // intervals, shifted by 100.
    EXPECT_EQ(_c14_split_intervals(100, 2646100, 44100),
              (Bounds{{100, 882100}, {882100, 1764100}, {1764100, 2646100}}));
    EXPECT_EQ(_c14_split_intervals(0, 60000, 1000), (Bounds{{0, 20000}, {20000, 40000}, {40000, 60000}}));
}

TEST(TimeSplit, IntervalWorkers) {
    struct Case {
        int workers;
        int64_t cpus;
        int active, time_workers, expected;
    };
    // The first two rows differ in time_workers alone: raising it from 1 to 4 lowers the result
    // from 2 to 1. No row expects less than 1, and the last one passes 0 for active.
    const Case cases[] = {
        {6, 8, 2, 1, 2}, {6, 8, 2, 4, 1}, {6, 4, 2, 3, 1}, {1, 64, 1, 2, 1}, {6, 64, 0, 3, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_c14_interval_workers(c.workers, c.cpus, c.active, c.time_workers), c.expected)
            << c.workers << " " << c.cpus << " " << c.active << " " << c.time_workers;
}

// A split channel at 1000 Hz: 60 s are 60000 frames, cut into 3 intervals.
class SplitChannel : public ::testing::Test {
protected:
    static constexpr int64_t kSr = 1000;
    // The rendered span is 500 to 60500, which leaves 500 frames on either side, so a frame number
    // mistaken for an output column shows up as wrong values.
    static constexpr std::size_t kN = 61000;
    void SetUp() override {
        models_ = {noise(kN, 11), noise(kN, 12)};
        residual_ = noise(kN, 13, 0.1);
    }
    // Drops the fake machine so that it does not carry over into the next test.
    void TearDown() override { set_machine_probes({}); }

    // Machine probes that give a pool of 3 interval workers, or sequential intervals.
    static void machine(bool pool) {
        MachineProbes p;
        // Memory alone tells the two machines apart, 16 GiB against 1 MiB; disk space and
        // processors are the same in both. The shift has to be made in 64 bits, as 16 << 30
        // overflows an int.
        p.installed_memory = [pool] { return pool ? int64_t{16} << 30 : int64_t{1} << 20; };
        p.free_temp_space = [] { return int64_t{100} << 30; };
        p.logical_cpus = [] { return int64_t{8}; };
        set_machine_probes(p);
    }

    Matrix<double> render(ChannelRenderOptions opt) {
        opt.start = 500;
        opt.stop = 60500;
        return render_transient_release_tail_channel(spans(models_), residual_, kSr, opt);
    }

    // The two output rows must add up to the residual plus both models at each frame. Returns the
    // largest deviation; output column c is frame 500 + c of the inputs.
    double conservation_error(const Matrix<double>& out) const {
        double worst = 0.0;
        for (std::size_t c = 0; c < out.cols(); ++c) {
            const std::size_t j = 500 + c;
            const double expected = residual_[j] + models_[0][j] + models_[1][j];
            worst = std::max(worst, std::abs(out(0, c) + out(1, c) - expected));
        }
        return worst;
    }

    std::vector<std::vector<double>> models_;
    std::vector<double> residual_;
};

TEST_F(SplitChannel, SequentialIntervalsReportTheTruncatedMean) {
    machine(false);
    std::vector<int64_t> seen;
    ChannelRenderOptions opt;
    opt.workers = 2;
    opt.progress = [&](int64_t done, int64_t total) {
        EXPECT_EQ(total, 12);
        seen.push_back(done);
    };
    const auto out = render(opt);
    std::vector<int64_t> expected;
    // Each interval reports 0 to 12, and the channel reports the mean over all three, cut to a
    // whole number. With one interval done and the second at 5, that is (12 + 5) / 3 = 5.
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d <= 12; ++d) expected.push_back((12 * k + d) / 3);
    // The finished channel makes one more call, so 12 comes twice at the end.
    expected.push_back(12);
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(out.cols(), 60000u);
    EXPECT_LE(conservation_error(out), 2e-6);
}

TEST_F(SplitChannel, PoolPlacesEveryBlockByItsInterval) {
    machine(false);
    ChannelRenderOptions opt;
    opt.workers = 2;
    const auto sequential = render(opt);

    machine(true);
    std::mutex m;
    std::vector<int64_t> seen;
    bool overlapping = false;
    std::atomic<int> inside{0};
    opt.progress = [&](int64_t done, int64_t) {
        // fetch_add returns the count before this call, so anything but 0 means that another call
        // is still inside.
        overlapping |= inside.fetch_add(1) != 0;
        {
            std::lock_guard lock(m);
            seen.push_back(done);
        }
        inside.fetch_sub(1);
    };
    const auto pooled = render(opt);
    ASSERT_EQ(pooled.rows(), sequential.rows());
    ASSERT_EQ(pooled.cols(), sequential.cols());
    for (std::size_t r = 0; r < pooled.rows(); ++r)
        for (std::size_t c = 0; c < pooled.cols(); ++c) ASSERT_NEAR(pooled(r, c), sequential(r, c), 1e-9);
    EXPECT_FALSE(overlapping);
    // Three intervals report 13 values each, 0 to 12, and the finished channel adds one, 40 in
    // all. How the intervals interleave is not fixed, so the values are only required never to
    // fall.
    ASSERT_EQ(seen.size(), 3u * 13u + 1u);
    for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_LE(seen[k - 1], seen[k]);
    EXPECT_EQ(seen.back(), 12);
    EXPECT_TRUE(no_threads_named("varnel-"));
    EXPECT_TRUE(scratch_entries().empty());
}

TEST_F(SplitChannel, SequentialFailureStopsAtOnce) {
    machine(false);
    struct Failing {};
    int calls = 0;
    ChannelRenderOptions opt;
    opt.progress = [&](int64_t, int64_t) {
        ++calls;
        throw Failing{};
    };
    // Failing has no base class, so a handler for std::exception would not catch it; it has to
    // reach the caller as the type that was thrown.
    EXPECT_THROW(render(opt), Failing);
    // One call means that neither the rest of the first interval nor the two after it reported
    // anything.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(scratch_entries().empty());
}

TEST_F(SplitChannel, PoolFailureWaitsForEverySubmittedInterval) {
    machine(true);
    struct Failing {};
    std::vector<int64_t> seen;
    bool failed = false;
    ChannelRenderOptions opt;
    opt.workers = 2;
    opt.progress = [&](int64_t done, int64_t) {
        seen.push_back(done);  // calls never overlap: the entry point holds its lock
        // Throws once only, so that the other intervals can go on reporting. They do so into this
        // frame's variables, which is why render() may not return before they end.
        if (!failed) {
            failed = true;
            throw Failing{};
        }
    };
    EXPECT_THROW(render(opt), Failing);
    // The two other intervals ran to their end and kept reporting; the final
    // call of a finished channel was not made.
    EXPECT_EQ(seen.size(), 1u + 2u * 13u);
    // The failed interval stays at 0 while the other two reach 12, so the mean stops at (0 + 12 +
    // 12) / 3 = 8.
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 8);
    EXPECT_TRUE(no_threads_named("varnel-"));
    EXPECT_TRUE(scratch_entries().empty());
}

}  // namespace
}  // namespace varnel
