/*
 * Checks how the c14 code sizes its work: the memory and disk estimates, the worker counts derived
 * from them, and the message that refuses a render too big for the machine. Most tests install a
 * fake machine with fixed memory, disk and processor values that logs each probe as a letter. They
 * compare both the result and that log, so the order of the probes and the early exits that skip
 * them are part of the expected behaviour. The figures sit mostly on either side of a threshold,
 * which makes a changed constant or rounding show up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "c14/resources.h"
#include "core/errors.h"

namespace varnel {
namespace {

constexpr int64_t GiB = int64_t{1} << 30;

// A fake machine that records which probes were made, in order.
class FakeMachine {
public:
    // The installed probes capture this, so the object must stay where it is until its destructor
    // puts the default probes back. In the log M stands for memory, D for disk and P for
    // processors; a probe made twice would show its letter twice.
    FakeMachine(int64_t memory, int64_t disk, int64_t cpus) : memory_(memory), disk_(disk), cpus_(cpus) {
        set_machine_probes({[this] { return note('M', memory_); }, [this] { return note('D', disk_); },
                            [this] { return note('P', cpus_); }, {}});
    }
    ~FakeMachine() { set_machine_probes({}); }
    const std::string& probes() const { return log_; }

private:
    int64_t note(char c, int64_t v) {
        log_ += c;
        return v;
    }
    int64_t memory_, disk_, cpus_;
    std::string log_;
};

// Sets or unsets the projection variable for one scope.
class ProjectionVariable {
public:
    // A null pointer stands for an unset variable. The destructor always unsets it, so no value
    // leaks into the next case.
    explicit ProjectionVariable(const char* value) {
        if (value)
            setenv("VARNEL_C14_PROJECTION_WORKERS", value, 1);
        else
            unsetenv("VARNEL_C14_PROJECTION_WORKERS");
    }
    ~ProjectionVariable() { unsetenv("VARNEL_C14_PROJECTION_WORKERS"); }
};

// The count is 1025 * (frames / 256 rounded up + 2). For 257 frames that is 1025 * (2 + 2) = 4100;
// for 980304 frames, 3829.3 rounds up to 3830 and gives 1025 * 3832.
TEST(Resources, CellCount) {
    EXPECT_EQ(c14_cell_count(0), 2050);
    EXPECT_EQ(c14_cell_count(1), 3075);
    EXPECT_EQ(c14_cell_count(256), 3075);
    EXPECT_EQ(c14_cell_count(257), 4100);
    EXPECT_EQ(c14_cell_count(980304), 1025 * 3832);
}

// (2 stems + 4) arrays of channels x frames doubles, and per stem the cells of
// a window of 20 s of audio and 98304 frames of context, or of the whole
// audio when it is shorter. The budget and the report's memory plan both
// take this estimate.
TEST(Resources, MemoryEstimate) {
    // First case: 24 arrays * 2 channels * 7938000 frames * 8 bytes = 3048192000. Its window is 20
    // * 44100 + 98304 = 980304 frames, or 3927800 cells; at 60 bytes a cell and 10 stems that is
    // 2356680000. The channel count enters only the first figure. One frame past the window
    // changes the sample bytes but not the cells, and no audio still leaves two columns of cells.
    struct Case {
        const char* name;
        int64_t frames, sr, stems, channels, samples, spectral;
    } cases[] = {
        {"the budget's W", 7938000, 44100, 10, 2, 3048192000, 2356680000},
        {"window is the whole audio", 1000, 8000, 3, 1, 80000, 1107000},
        {"window ends on a hop", 480000, 8000, 2, 2, 61440000, 124353000},
        {"one frame past the window", 258305, 8000, 1, 1, 12398640, 62176500},
        {"window inside a hop", 2646000, 22050, 4, 2, 508032000, 518814000},
        {"rate 0: context only", 100000, 0, 1, 1, 4800000, 23739000},
        {"no audio", 0, 44100, 1, 1, 0, 123000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryEstimate e = c14_memory_estimate(c.frames, c.sr, c.stems, c.channels);
        EXPECT_EQ(e.sample_bytes, c.samples);
        EXPECT_EQ(e.spectral_bytes, c.spectral);
        EXPECT_EQ(e.total(), c.samples + c.spectral);
    }
}

TEST(Resources, RealProbesGiveUsableValues) {
    // Clears any fake probes, so the values come from the real machine. Free space may
    // legitimately read 0, hence the weaker bound for it.
    set_machine_probes({});
    EXPECT_GT(probe_installed_memory(), 0);
    EXPECT_GE(probe_free_temp_space(), 0);
    EXPECT_GE(probe_logical_cpus(), 1);
}

TEST(Resources, ChannelWorkerCount) {
    // E is 60 bytes * stems * cells of the window: 2000000 frames give 7815 * 1025 = 8010375
    // cells, and with 10 stems 4806225000 bytes. A second channel worker needs twice that plus 2
    // GiB of disk. A window above 2500000 frames also needs more memory than 16 GiB, while 48 GiB
    // is enough. Mono is decided before any probe.
    struct Case {
        const char* name;
        int64_t audio, output, stems, channels, memory, disk;
        int expected;
        const char* probes;
    } cases[] = {
        {"mono needs no probe", 7938000, 7938000, 10, 1, 16 * GiB, 100 * GiB, 1, ""},
        {"long window, 16 GiB", 7938000, 7938000, 10, 2, 16 * GiB, 100 * GiB, 1, "MD"},
        {"2000000 frames", 2000000, 2000000, 10, 2, 16 * GiB, 100 * GiB, 2, "MD"},
        // Window f = min(audio, output + 98304).
        {"window exactly 2500000", 2500000, 3000000, 1, 2, 8 * GiB, 100 * GiB, 2, "MD"},
        {"window 2500001, 8 GiB", 2500001, 3000000, 1, 2, 8 * GiB, 100 * GiB, 1, "MD"},
        {"window 2500001, 48 GiB", 2500001, 3000000, 1, 2, 48 * GiB, 100 * GiB, 2, "MD"},
        {"window from output length", 9000000, 2401696, 1, 2, 8 * GiB, 100 * GiB, 2, "MD"},
        {"window from output length + 1", 9000000, 2401697, 1, 2, 8 * GiB, 100 * GiB, 1, "MD"},
        // E for (2000000, 10 stems) is 4806225000: D = 2E + 2 GiB exactly passes.
        {"disk exactly enough", 2000000, 2000000, 10, 2, 8 * GiB, 2 * 4806225000 + 2 * GiB, 2, "MD"},
        {"disk one byte short", 2000000, 2000000, 10, 2, 8 * GiB, 2 * 4806225000 + 2 * GiB - 1, 1, "MD"},
        {"no readable disk", 1000, 1000, 1, 2, 8 * GiB, 0, 1, "MD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m(c.memory, c.disk, 8);
        EXPECT_EQ(_c14_channel_worker_count(c.audio, c.output, c.stems, c.channels), c.expected);
        EXPECT_EQ(m.probes(), c.probes);
    }
}

TEST(Resources, InnerWorkerCount) {
    // The expected counts fit min(6, cpus - 1) divided by the channel workers, rounded down and at
    // least 1. For 10 processors and 2 channels that is 6 / 2 = 3; for 4 and 2 it is 3 / 2 = 1. A
    // channel count of 0 is treated as 1.
    struct Case {
        int64_t cpus;
        int channel_workers;
        int expected;
    } cases[] = {{10, 1, 6}, {10, 2, 3}, {4, 1, 3}, {4, 2, 1}, {1, 1, 1}, {1, 2, 1}, {64, 1, 6}, {2, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " cpus, " + std::to_string(c.channel_workers) + " channel workers");
        FakeMachine m(8 * GiB, 0, c.cpus);
        EXPECT_EQ(_c14_inner_worker_count(c.channel_workers), c.expected);
        EXPECT_EQ(m.probes(), "P");
    }
}

TEST(Resources, StemWorkerCount) {
    // The count is bounded by the caller's limit, by memory and by 6. A limit of 0 or too little
    // memory still gives one worker, and zero cells must not lead to a division by zero.
    struct Case {
        int64_t cells;
        int limit;
        int64_t memory;
        int expected;
    } cases[] = {
        {4000000, 6, 16 * GiB, 5}, {4000000, 6, 8 * GiB, 2}, {4000000, 0, 16 * GiB, 1}, {4000000, 3, 16 * GiB, 3},
        {1000, 16, 64 * GiB, 6},   {0, 6, 8 * GiB, 6},       {4000000, 6, GiB, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cells) + " cells, limit " + std::to_string(c.limit));
        FakeMachine m(c.memory, 0, 1);
        EXPECT_EQ(_c14_stem_worker_count(c.cells, c.limit), c.expected);
        EXPECT_EQ(m.probes(), "M");
    }
}

TEST(Resources, ProjectionWorkerCountReadsItsVariable) {
    // Surrounding whitespace, a plus sign, leading zeros and single underscores between digits are
    // accepted, so 1_0 reads as 10. The value can only lower the count: anything above 3 ends at
    // 3, including a number too large for 64 bits.
    struct Case {
        const char* value;  // nullptr: unset
        int expected;
    } cases[] = {
        {nullptr, 3}, {"2", 2},  {" 2 ", 2},         {"\t+2\n", 2}, {"1_0", 3},
        {"12345678901234567890", 3}, {"007", 3}, {"0_1", 1}, {"1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : "unset");
        ProjectionVariable var(c.value);
        FakeMachine m(16 * GiB, 0, 1);
        EXPECT_EQ(_c14_projection_worker_count(10, 4000000, 6), c.expected);
        EXPECT_EQ(m.probes(), "M");
    }
}

TEST(Resources, ProjectionWorkerCountLimits) {
    ProjectionVariable var(nullptr);
    FakeMachine m(16 * GiB, 0, 1);
    EXPECT_EQ(_c14_projection_worker_count(2, 4000000, 6), 2);   // stems
    EXPECT_EQ(_c14_projection_worker_count(10, 4000000, 1), 1);  // worker limit
    // The memory share is 12 percent of 16 GiB and a worker takes 56 bytes a cell. The quotient
    // rounds down to 0 here and is raised to 1. With 9000000 cells it is 2061584302 / 504000000,
    // rounded down to 4, and the cap of 3 decides.
    EXPECT_EQ(_c14_projection_worker_count(10, 400000000, 6), 1);  // memory: 2061584302 / 22400000000
    EXPECT_EQ(_c14_projection_worker_count(10, 9000000, 6), 3);   // by memory exactly 4
}

TEST(Resources, ProjectionWorkerCountRefusesBadValuesBeforeProbing) {
    for (const char* value : {"0", "-1", "", "  ", "2.5", "three", "0x3", "1__0", "_1", "1_", "+", "- 1", "+-1",
                              "-99999999999999999999999", "2 2"}) {
        SCOPED_TRACE(std::string("'") + value + "'");
        ProjectionVariable var(value);
        FakeMachine m(16 * GiB, 0, 1);
        try {
            _c14_projection_worker_count(10, 4000000, 6);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "VARNEL_C14_PROJECTION_WORKERS must be a positive integer");
        }
        // The variable is checked first, so a bad value is reported without touching the machine.
        EXPECT_EQ(m.probes(), "");
    }
}

TEST(Resources, ProjectionParseFailureKeepsItsCause) {
    ProjectionVariable var("2.5");
    FakeMachine m(16 * GiB, 0, 1);
    try {
        _c14_projection_worker_count(10, 4000000, 6);
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        bool has_cause = false;
        try {
            // Rethrows the exception nested inside e, if there is one, and otherwise does nothing,
            // leaving has_cause false.
            std::rethrow_if_nested(e);
        } catch (const ValueError&) {
            has_cause = true;
        }
        EXPECT_TRUE(has_cause);
    }
}

TEST(Resources, TimeWorkerCount) {
    // Below 60 seconds the answer is 1 without a probe; 2646000 / 44100 is exactly 60. On a big
    // machine 60 seconds allow 3 workers, in line with one per 20 seconds, and 600 seconds stop at
    // the cap of 6. Five processors shared by two active channels leave 2, and zero active
    // channels count as one.
    struct Case {
        const char* name;
        int64_t frames, sr, stems, active, memory, disk, cpus;
        int expected;
        const char* probes;
    } cases[] = {
        {"just under 60 s", 2645999, 44100, 10, 1, 16 * GiB, 100 * GiB, 10, 1, ""},
        {"exactly 60 s", 2646000, 44100, 10, 1, 16 * GiB, 100 * GiB, 10, 2, "MDP"},
        {"three minutes, two channels", 7938000, 44100, 10, 2, 16 * GiB, 100 * GiB, 10, 1, "MDP"},
        {"big machine, capped by interval count", 2646000, 44100, 1, 1, 1024 * GiB, 1024 * GiB, 64, 3, "MDP"},
        {"big machine, capped at 6", 44100 * 600, 44100, 1, 1, 1024 * GiB, 1024 * GiB, 64, 6, "MDP"},
        {"cpus shared by channels", 44100 * 600, 44100, 1, 2, 1024 * GiB, 1024 * GiB, 5, 2, "MDP"},
        {"no readable disk", 44100 * 600, 44100, 1, 1, 1024 * GiB, 0, 64, 1, "MDP"},
        {"tiny rate", 60, 1, 1, 0, 8 * GiB, 100 * GiB, 8, 3, "MDP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m(c.memory, c.disk, c.cpus);
        EXPECT_EQ(_c14_time_worker_count(c.frames, c.sr, c.stems, c.active), c.expected);
        EXPECT_EQ(m.probes(), c.probes);
    }
}

TEST(Resources, ResourceBudget) {
    const std::string disk5 = "VARNEL needs about 5 GiB free for temporary processing files";
    // Disk must hold the spectral estimate plus 2 GiB: 2356680000 + 2147483648 = 4504163648, which
    // the message rounds up to 5 GiB. Memory is checked first, and a refusal there skips the disk
    // probe. The memory needed is also rounded up (5404872000 bytes read as 6 GiB), whereas
    // 7721245714 installed bytes read as 7 and half a GiB as 1.
    struct Case {
        const char* name;
        int64_t frames, sr, stems, channels, memory, disk;
        std::optional<std::string> text;
        const char* probes;
    } cases[] = {
        {"fits", 7938000, 44100, 10, 2, 8 * GiB, 4504163648, std::nullopt, "MD"},
        {"disk one byte short", 7938000, 44100, 10, 2, 8 * GiB, 4504163647, disk5, "MD"},
        {"no readable disk", 7938000, 44100, 10, 2, 8 * GiB, 0, disk5, "MD"},
        {"memory refusal skips the disk", 28800000, 48000, 16, 2, 16 * GiB, 100 * GiB,
         "this render needs about 20 GiB of working memory, but this Mac has 16 GiB; use fewer stems or a "
         "shorter bounce",
         "M"},
        // W = 5404872000: floor(M * 0.7) equal to W passes, one below refuses.
        {"memory limit exactly W", 7938000, 44100, 10, 2, 7721245715, 100 * GiB, std::nullopt, "MD"},
        {"memory limit just below W", 7938000, 44100, 10, 2, 7721245714, 100 * GiB,
         "this render needs about 6 GiB of working memory, but this Mac has 7 GiB; use fewer stems or a shorter "
         "bounce",
         "M"},
        {"less than a GiB installed", 7938000, 44100, 10, 2, GiB / 2, 100 * GiB,
         "this render needs about 6 GiB of working memory, but this Mac has 1 GiB; use fewer stems or a shorter "
         "bounce",
         "M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m(c.memory, c.disk, 1);
        EXPECT_EQ(_c14_resource_budget_error(c.frames, c.sr, c.stems, c.channels), c.text);
        EXPECT_EQ(m.probes(), c.probes);
    }
}

}  // namespace
}  // namespace varnel
