// Modes, refusals and options of whole runs, through the shipped executable and
// the full entry point.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/entry.h"
#include "gain/levels.h"
#include "platform/format.h"
#include "scripts/demo_project.h"
#include "support/audio_files.h"
#include "support/scratch_test.h"
#include "support/spawn.h"

using namespace varnel;
using namespace varnel::demo;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

using RunCases = ScratchTest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(RunCases, RefusalsEndWithStatusOneAndTheirMessageAlone) {
    struct Case {
        const char* label;
        int channels;
        int64_t frames;
        std::vector<std::string> extra;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"mono", 1, 4000, {}, "the mix is 1-channel; VARNEL handles stereo files. Bounce the mix and the stems as stereo.\n"},
        {"six", 6, 4000, {}, "the mix is 6-channel; VARNEL handles stereo files. Bounce the mix and the stems as stereo.\n"},
        {"short", 2, 2047, {}, "the mix is only 2047 frames; VARNEL needs at least 2048 frames for this processing profile\n"},
    };
    for (const auto& c : cases) {
        fs::path proj = dir / c.label;
        fs::create_directories(proj / "taps");
        fs::create_directories(proj / "mix");
        AudioBuffer a(c.channels, c.frames, 0.1);
        write_audio((proj / "mix" / "Song.wav").string(), a, 8000);
        write_audio((proj / "taps" / "A.wav").string(), a, 8000);
        auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out"}, proj.string());
        EXPECT_EQ(o.status, 1) << c.label;
        EXPECT_EQ(o.err, c.message) << c.label;
        EXPECT_TRUE(contains(o.out, "mix   Song.wav  8000 Hz  " + std::to_string(c.channels) + "ch")) << o.out;
        EXPECT_FALSE(fs::exists(proj / "out")) << c.label;
    }
}

TEST_F(RunCases, ExcerptSuggestionPrintsOnlyTheMixLineAndItsLine) {
    write_demo_project(dir.string(), 8000, 3.0, 2);
    auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out", "--suggest-excerpt", "20",
                                    "--progress-json"},
                   dir.string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_match(o.out, std::regex("mix   Song\\.wav  8000 Hz  2ch  3\\.0s\n"
                                                   "excerpt-suggest: start-sample \\d+ length-samples \\d+ rate 8000 "
                                                   "bpm \\d+\\.\\d\\d bars \\d+ confidence \\d\\.\\d\\d\n")))
        << o.out;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(RunCases, DemoExcerptRendersItsIntervalOnly) {
    write_demo_project(dir.string(), 8000, 4.0, 2);
    auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out", "--excerpt-start", "1",
                                    "--excerpt-len", "1.5", "--no-report"},
                   dir.string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "\ndemo excerpt: 1.0s + 1.5s (full-source context retained; trim on export)\n"
                                "excerpt-start-sample: 8000 of 8000\n"))
        << o.out;
    EXPECT_FALSE(contains(o.out, "contamination report"));
    int64_t sr = 0;
    AudioBuffer stem = read_audio(p("out/Bass.wav"), &sr);
    EXPECT_EQ(stem.cols(), 12000u);
    EXPECT_TRUE(std::regex_search(o.out, std::regex("null residual: -\\d+\\.\\d dBFS  PASS\n$"))) << o.out;
}

TEST_F(RunCases, FullEntryWritesNullResidualAndCountsProgressForOneChannel) {
    fs::create_directories(dir / "taps");
    fs::create_directories(dir / "mix");
    DemoTaps d = make_demo_taps(8000, 2.0, 2);
    AudioBuffer mix(1, d.mix.cols());
    for (std::size_t k = 0; k < d.names.size(); ++k) {
        AudioBuffer mono(1, d.mix.cols());
        for (std::size_t i = 0; i < mono.cols(); ++i) mono(0, i) = d.taps[k](0, i);
        write_audio(p("taps/" + d.names[k] + ".wav"), mono, 8000);
    }
    for (std::size_t i = 0; i < mix.cols(); ++i) mix(0, i) = d.mix(0, i);
    write_audio(p("mix/Song.wav"), mix, 8000);
    auto o = call(&varnel::main, {"--mix", p("mix/Song.wav"), "--taps", p("taps"), "--out", p("out"), "--any-channels",
                                  "--write-null", "--no-report", "--progress-json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(contains(o.out, R"(varnel-progress-json: {"v":1,"phase":"render","completed":0,"total":2})" "\n"));
    EXPECT_TRUE(contains(o.out, R"(varnel-progress-json: {"v":1,"phase":"render","completed":13,"total":13})" "\n"));
    EXPECT_TRUE(fs::exists(dir / "out" / "_NULL_RESIDUAL.wav"));
    AudioBuffer null_residual = read_audio(p("out/_NULL_RESIDUAL.wav"));
    EXPECT_EQ(null_residual.rows(), 1u);
    EXPECT_EQ(null_residual.cols(), mix.cols());
}

TEST_F(RunCases, AMonoTapBesideAStereoMixFailsInTheGainModelAfterTheLevelLines) {
    write_demo_project(dir.string(), 8000, 1.0, 2);
    write_audio(p("taps/Bass.wav"), AudioBuffer(1, 8000, 0.25), 8000);
    auto o = call(&varnel::main, {"--mix", p("mix/Song.wav"), "--taps", p("taps"), "--out", p("out"), "--any-channels"});
    EXPECT_EQ(o.status, 1);
    // The mono tap counts on both channels of the difference.
    const AudioBuffer mix = read_audio(p("mix/Song.wav"));
    AudioBuffer diff = mix;
    for (const auto& entry : fs::directory_iterator(dir / "taps")) {
        const AudioBuffer tap = read_audio(entry.path().string());
        for (std::size_t c = 0; c < diff.rows(); ++c)
            for (std::size_t i = 0; i < diff.cols(); ++i) diff(c, i) -= tap(tap.rows() == 1 ? 0 : c, i);
    }
    const double db = levels(diff.view()).second - levels(mix.view()).second;
    EXPECT_TRUE(contains(o.out, "raw difference (taps summed vs mix): " + format_signed1(db) + " dB\n")) << o.out;
    EXPECT_TRUE(contains(o.err, "single-band taps must match the finite full mix")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(RunCases, UnknownLowResolutionNameIsACommandLineErrorAfterLoading) {
    write_demo_project(dir.string(), 8000, 1.0, 2);
    auto o = call(&varnel::main, {"--mix", p("mix/Song.wav"), "--taps", p("taps"), "--out", p("out"),
                                  "--low-resolution", "bass", "--low-resolution", "Bass", "--low-resolution", "x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(contains(o.err, "error: --low-resolution requires an exact tap basename; unknown: bass, x\n")) << o.err;
    EXPECT_TRUE(o.err.rfind("usage: ", 0) == 0) << o.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(RunCases, FailuresBeforeDeliveryWriteNothing) {
    write_demo_project(dir.string(), 8000, 2.0, 2);
    // An excerpt so short that both ends round to the same frame: the renderer refuses the empty interval.
    auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out", "--excerpt-len", "0.00001"},
                   dir.string());
    EXPECT_NE(o.status, 0);
    EXPECT_TRUE(contains(o.err, "invalid candidate-14 allocation inputs or interval")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
    // An output folder that cannot be created ends with a diagnostic and a non-zero status.
    { std::ofstream(p("blocker")) << "x"; }
    o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "blocker/out", "--no-report"},
              dir.string());
    EXPECT_NE(o.status, 0);
    EXPECT_FALSE(o.err.empty());
}

}  // namespace
