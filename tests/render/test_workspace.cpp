// The workspace that lends large work matrices from one render to the next,
// and renders through a workspace whose matrices hold other values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "c14/constants.h"
#include "c14/resources.h"
#include "fixtures.h"
#include "platform/tempdir.h"
#include "render/channel.h"
#include "render/full_render.h"
#include "render/state.h"
#include "render/workspace.h"

namespace varnel {
namespace {

TEST(RenderWorkspace, LendsBackTheSameMemoryForTheSameShapeOnly) {
    RenderWorkspace ws;
    Matrix<double> a = ws.take<double>(3, 5);
    ASSERT_EQ(a.rows(), 3u);
    ASSERT_EQ(a.cols(), 5u);
    const double* memory = a.data();
    ws.give(std::move(a));
    EXPECT_NE(ws.take<double>(5, 3).data(), memory);  // another shape: new memory
    EXPECT_EQ(ws.take<double>(3, 5).data(), memory);  // the kept one
    {
        auto lease = ws.lease<float>(2, 2);
        (*lease)(1, 1) = 4.0f;
    }
    const Matrix<float> again = ws.take<float>(2, 2);  // returned when the lease ended
#if defined(VARNEL_FILL_UNWRITTEN)
    EXPECT_TRUE(std::isnan(again(1, 1)));  // refilled with the pattern that shows a read before a write
#else
    EXPECT_EQ(again(1, 1), 4.0f);  // contents as left
#endif
}

// With a resident limit more idle matrices wait for reuse while the process
// is within it, and idle ones are freed before a new one would pass it.
TEST(RenderWorkspace, KeepsMoreWithinTheResidentLimitAndFreesBeforePassingIt) {
    int64_t resident = 1;  // read, and within the limit
    MachineProbes probes;
    probes.resident_memory = [&resident] { return resident; };
    set_machine_probes(probes);
    constexpr int64_t kLimit = 1000000;
    const auto give_back = [](RenderWorkspace& ws, int count) {
        std::vector<Matrix<double>> taken;
        for (int k = 0; k < count; ++k) taken.push_back(ws.take<double>(10, 10));
        for (auto& m : taken) ws.give(std::move(m));
    };
    RenderWorkspace limited(kLimit), plain;
    give_back(limited, 8);
    give_back(plain, 8);
    EXPECT_EQ(limited.idle(), 8u);
    EXPECT_EQ(plain.idle(), 4u);

    // Past the limit: a matrix of another shape is made once the idle ones are
    // freed (the probe does not fall, so all of them go), and no more than
    // the plain number waits afterwards.
    resident = kLimit + 1;
    const Matrix<double> other = limited.take<double>(20, 20);
    EXPECT_EQ(limited.idle(), 0u);
    give_back(limited, 8);
    EXPECT_EQ(limited.idle(), 4u);
    set_machine_probes({});
}

template <class T>
void give_back(RenderWorkspace& ws, int count) {
    std::vector<Matrix<T>> taken;
    for (int k = 0; k < count; ++k) taken.push_back(ws.take<T>(10, 10));
    for (auto& m : taken) ws.give(std::move(m));
}

// Where the resident memory cannot be read (the probe answers 0) a limit
// keeps no more than a workspace without one, and frees nothing before a new
// matrix; once past the limit, giving one back shrinks every shelf that grew
// while within it, and keeps what was given.
TEST(RenderWorkspace, KeepsTheSmallestShelvesUnlessWithinAReadLimit) {
    constexpr int64_t kLimit = 1000000;
    int64_t resident = 0;
    MachineProbes probes;
    probes.resident_memory = [&resident] { return resident; };
    set_machine_probes(probes);

    RenderWorkspace unread(kLimit);
    give_back<double>(unread, 8);
    give_back<float>(unread, 8);
    EXPECT_EQ(unread.idle(), 8u);
    const Matrix<double> large = unread.take<double>(1000, 1000);  // past the limit by itself
    EXPECT_EQ(unread.idle(), 8u);

    RenderWorkspace limited(kLimit);
    resident = kLimit - 1000;
    give_back<double>(limited, 8);
    give_back<float>(limited, 8);
    give_back<std::complex<float>>(limited, 8);
    Matrix<double> last = limited.take<double>(7, 10);
    ASSERT_EQ(limited.idle(), 24u);
    resident = kLimit + 1;
    const double* memory = last.data();
    limited.give(std::move(last));
    EXPECT_EQ(limited.idle(), 12u);
    EXPECT_EQ(limited.take<double>(7, 10).data(), memory);
    set_machine_probes({});
}

// A sum over stems is taken unzeroed from the workspace and starts at stem 0:
// a stem out of order is refused in every build.
TEST(RenderWorkspace, StemSumsTakeStemsInOrderOnly) {
    const std::vector<double> silent(4096, 0.0);
    const int64_t F = c14_frame_count(4096);
    ScratchDirectory dir("varnel-c14-");
    C14RenderState state({silent}, 4096, 8000, Matrix<std::complex<float>>(C14_BINS, F),
                         Matrix<float>(C14_BINS, F), dir);
    const std::vector<float> ones(static_cast<std::size_t>(state.cells()), 1.0f);
    StemSum sum(state);
    EXPECT_THROW(sum.add(ones.data(), 1), std::logic_error);
    sum.add(ones.data(), 0);
    EXPECT_THROW(sum.add(ones.data(), 0), std::logic_error);
    sum.add(ones.data(), 1);
    const Matrix<double> total = sum.take();
    EXPECT_TRUE(std::all_of(total.flat().begin(), total.flat().end(), [](double v) { return v == 2.0; }));
}

// ------------------------------------------- renders through a used workspace

using testing::noise;
using testing::sine;
using testing::spans;

using Shape = std::pair<std::size_t, std::size_t>;

Shape shape(int64_t rows, int64_t cols) { return {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)}; }

// How many matrices of each shape a render may hold at once: of bins x
// frames, and of one signal row.
struct Copies {
    int cells, signal;
};

// Matrices of every shape a render takes, filled with NaNs, by element type:
// `copies` of each shape per render, one of each rendered block.
struct NanStock {
    std::map<Shape, int> floats, doubles, spectra;

    // One full render of a window of `window` frames giving `columns` columns.
    void add_render(int64_t window, int64_t columns, int64_t stems, Copies copies) {
        const Shape cells = shape(C14_BINS, c14_frame_count(window));
        const Shape signal = shape(1, window);
        floats[cells] = doubles[cells] = spectra[cells] = copies.cells;
        floats[signal] = doubles[signal] = copies.signal;
        doubles[shape(stems, columns)] = 1;
    }

    // Every matrix render_transient_release_tail_channel takes for frames
    // start .. stop of n: one render, or one per interval and the whole span.
    NanStock(int64_t n, int64_t start, int64_t stop, int64_t sr, int64_t stems, Copies copies) {
        const auto intervals = _c14_split_intervals(start, stop, sr);
        if (intervals.empty()) add_render(n, stop - start, stems, copies);
        for (const auto& [first, end] : intervals) {
            const auto [window_start, window_stop] = _c14_interval_window(first, end, n);
            add_render(window_stop - window_start, end - first, stems, copies);
        }
        if (!intervals.empty()) doubles[shape(stems, stop - start)] = 1;
    }

    // Gives them to `ws`; returns the most given to one shelf.
    int give_to(RenderWorkspace& ws) const {
        const auto give = [&ws](const std::map<Shape, int>& shapes, auto nan) {
            int count = 0;
            for (const auto& [s, copies] : shapes)
                for (int k = 0; k < copies; ++k, ++count) ws.give(Matrix<decltype(nan)>(s.first, s.second, nan));
            return count;
        };
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return std::max({give(floats, nan), give(doubles, double{nan}), give(spectra, std::complex<float>(nan, nan))});
    }
};

// A run renders every channel and interval through one workspace, so each
// matrix it takes holds an earlier task's values. A render through a
// workspace stocked with NaN-filled matrices of every shape it takes (and
// nothing else: none of its matrices is fresh memory) gives the same bits as
// one through a fresh workspace, so no writer leaves a cell to its matrix's
// earlier contents.
TEST(RenderWorkspace, UsedMatricesGiveTheSameBitsAsFreshOnes) {
    constexpr int64_t kSr = 2000;  // 60 s, the split path, in 120000 frames
    struct Case {
        const char* name;
        int64_t n, start, stop;
        int64_t stems;
        int workers;
        Copies copies;  // what the render holds at once, with room for timing on a row pool
    } cases[] = {
        {"one render on a row pool, off the hop grid", 20077, 0, 20077, 3, 3, {12, 8}},
        {"split, the last window cut at the end", 121111, 0, 121111, 2, 1, {5, 2}},
        {"split inside the signal", 125000, 700, 124300, 3, 1, {5, 2}},
    };
    MachineProbes probes;
    probes.installed_memory = [] { return int64_t{16} << 30; };
    probes.free_temp_space = [] { return (int64_t{2} << 30) + (int64_t{1} << 20); };  // intervals one at a time
    probes.logical_cpus = [] { return int64_t{8}; };
    probes.resident_memory = [] { return int64_t{1}; };  // within any limit: up to 32 idle of each type
    set_machine_probes(probes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<double>> models;
        for (int64_t i = 0; i < c.stems; ++i) {
            auto m = noise(static_cast<std::size_t>(c.n), static_cast<unsigned>(31 + 17 * i), 0.2);
            const auto tone = sine(m.size(), 150.0 * static_cast<double>(i + 1), kSr, 0.3);
            for (std::size_t j = 0; j < m.size(); ++j) m[j] += tone[j];
            models.push_back(std::move(m));
        }
        const auto residual = noise(static_cast<std::size_t>(c.n), 7, 0.4);
        ChannelRenderOptions options;
        options.start = c.start;
        options.stop = c.stop;
        options.workers = c.workers;
        const Matrix<double> fresh = render_transient_release_tail_channel(spans(models), residual, kSr, options);

        RenderWorkspace used(std::numeric_limits<int64_t>::max());
        // Room on every shelf for one more, which shows a matrix made afresh.
        ASSERT_LT(NanStock(c.n, c.start, c.stop, kSr, c.stems, c.copies).give_to(used), 32);
        const std::size_t stocked = used.idle();
        options.workspace = &used;
        Matrix<double> dirty;
        ASSERT_NO_THROW(dirty = render_transient_release_tail_channel(spans(models), residual, kSr, options));
        // Every matrix came from the stock and went back to it but the result.
        EXPECT_EQ(used.idle(), stocked - 1);
        ASSERT_EQ(dirty.rows(), fresh.rows());
        ASSERT_EQ(dirty.cols(), fresh.cols());
        EXPECT_EQ(std::memcmp(dirty.data(), fresh.data(), fresh.size() * sizeof(double)), 0);
    }
    set_machine_probes({});
}

}  // namespace
}  // namespace varnel
