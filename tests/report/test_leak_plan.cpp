#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "c14/resources.h"
#include "report/leak_plan.h"

namespace varnel {
namespace {

// One of each part always; then, while the memory holds them, row
// workspace for every worker, up to three bands in flight, a second leak
// set, a second spectrum pair and a fourth band in flight, each taken as far
// as it fits before the next is tried.
TEST(LeakPlan, TakesPartsInOrderWhileMemoryHolds) {
    const PartBytes p{.slot = 100, .spectra = 1000, .row_scratch = 10, .leak_set = 500, .fixed = 7};
    const int64_t least = p.one_of_each();
    ASSERT_EQ(least, 1617);
    constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
    struct Case {
        int workers;
        int64_t memory;
        int row_scratches, slots, leak_sets, spectra;
        int64_t bytes;
    } cases[] = {
        {4, 0, 1, 1, 1, 1, least},  // below the least: the least all the same
        {4, least, 1, 1, 1, 1, least},
        {4, least + 29, 3, 1, 1, 1, least + 20},
        {4, least + 230, 4, 3, 1, 1, least + 230},
        {4, least + 330, 4, 4, 1, 1, least + 330},  // no room for a leak set or spectra: the fourth band
        {4, least + 730, 4, 3, 2, 1, least + 730},
        {4, least + 1729, 4, 4, 2, 1, least + 830},
        {4, least + 1730, 4, 3, 2, 2, least + 1730},
        {4, kAll, 4, 4, 2, 2, least + 1830},
        {1, kAll, 1, 4, 2, 2, least + 1800},
        {0, kAll, 1, 4, 2, 2, least + 1800},
    };
    for (const auto& c : cases) {
        const LeakPlan plan = plan_leak(p, c.workers, c.memory);
        const std::string at = std::to_string(c.workers) + " workers, " + std::to_string(c.memory);
        EXPECT_EQ(plan.workers, c.workers) << at;
        EXPECT_EQ(plan.row_scratches, c.row_scratches) << at;
        EXPECT_EQ(plan.slots, c.slots) << at;
        EXPECT_EQ(plan.leak_sets, c.leak_sets) << at;
        EXPECT_EQ(plan.spectra, c.spectra) << at;
        EXPECT_EQ(plan.bytes, c.bytes) << at;
    }
}

// Every band's rows fit the parts the plan sizes: its layout covers the
// frames, its values fit a slot and its row workspace the row scratch, for
// bands in blocks, kept rows twiddled by blocks and kept rows twiddled one by
// one.
TEST(LeakPlan, EveryBandFitsThePartsSized) {
    struct Case {
        int64_t n, sr, bands;
    } cases[] = {{50, 48000, 128}, {3000, 8000, 32}, {300000, 8000, 16}, {1000000, 44100, 128}};
    for (const auto& c : cases) {
        int64_t nfft = 1;
        while (nfft <= c.n) nfft <<= 1;
        const StreamedBandMasks M(nfft, static_cast<double>(c.sr), c.bands);
        const LeakSetup setup = report_leak_setup(2, 2, c.n, c.sr, M, nfft, 4, std::numeric_limits<int64_t>::max());
        const BandInverse inverse(nfft);
        const LeakSizes z(setup, inverse);
        bool blocked = false, kept_grouped = false, kept = false;
        for (const BandShape& b : z.bands) {
            if (b.S == 0) continue;
            const std::string at = std::to_string(c.n) + " frames, bins " + std::to_string(b.lo);
            EXPECT_GE(b.R * b.columns, static_cast<std::size_t>(c.n)) << at;
            EXPECT_LE(b.values(), z.most_values) << at;
            EXPECT_LE(b.hi - b.lo, z.most_bins) << at;
            if (b.grouped) {
                EXPECT_EQ(b.R % BandInverse::kGroup, 0u) << at;
            }
            if (b.blocked) {
                EXPECT_EQ(b.stride, b.columns) << at;
                EXPECT_LE(inverse.group_workspace(b.S), z.scratch) << at;
            } else {
                EXPECT_GE(b.stride, b.columns) << at;
                EXPECT_EQ(b.stride % 4, 0u) << at;  // every kept row on a cache line
                EXPECT_LE(b.grouped ? inverse.kept_group_workspace(b.S) : inverse.workspace(b.S), z.scratch) << at;
            }
            blocked |= b.blocked;
            kept_grouped |= b.grouped && !b.blocked;
            kept |= !b.grouped;
        }
        EXPECT_TRUE(blocked || c.n < 100) << c.n;
        if (c.n == 300000) {
            EXPECT_TRUE(kept_grouped && kept);
        }
    }
}

// The allowance is the budget's estimate less what the run holds: every tap
// and rendered stem (and the mix while it is held), or the process's resident
// memory when that is more; never below 0.
TEST(LeakPlan, MemoryAllowanceIsWhatTheEstimateLeaves) {
    // Two stereo stems of 10^9 frames: arrays of 16e9 bytes, far above what
    // the test process holds.
    const int64_t estimate = c14_memory_estimate(1000000000, 8000, 2, 2).total();
    ASSERT_EQ(estimate, 128124353000);
    EXPECT_EQ(report_memory_allowance(2, 2, 1000000000, 8000), estimate - 5 * int64_t{16000000000});
    EXPECT_EQ(report_memory_allowance(2, 2, 1000000000, 8000, /*mix_held=*/false), estimate - 4 * int64_t{16000000000});
    // No audio: an estimate of a few cells, below what the process holds.
    EXPECT_EQ(report_memory_allowance(1, 1, 0, 44100), 0);
}

}  // namespace
}  // namespace varnel
