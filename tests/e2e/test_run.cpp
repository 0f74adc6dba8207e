// Whole processing runs of the built runvale on small generated projects.
#include <sndfile.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/demo_project.h"
#include "support/audio_files.h"
#include "support/scratch_test.h"
#include "support/spawn.h"
#include "support/text_lines.h"

using namespace varnel;
using namespace varnel::demo;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

using RunTest = ScratchTest;

TEST_F(RunTest, ShippedRunWritesVerifiedStemsThatNullAgainstTheMix) {
    const int64_t sr = 8000;
    DemoTaps d = write_demo_project(dir.string(), sr, 3.0, 3);
    auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out", "--progress-json"},
                   dir.string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    auto lines = lines_of(o.out);
    ASSERT_GE(lines.size(), 12u) << o.out;
    EXPECT_EQ(lines[0], "mix   mix/Song.wav");
    EXPECT_EQ(lines[1], "taps  taps  (3 files)");
    EXPECT_EQ(lines[2], "out   out");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "mix   Song.wav  8000 Hz  2ch  3.0s");
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(raw difference \(taps summed vs mix\): [+-]\d+\.\d dB)"))) << lines[5];
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "single-band shared gain: 30 ms measurement, 120 ms smoothing; transient release-tail allocation");
    EXPECT_EQ(lines[8], R"(varnel-progress-json: {"v":1,"phase":"render","completed":0,"total":3})");
    EXPECT_TRUE(std::regex_match(lines[9], std::regex(R"(after single-band gain: [+-]\d+\.\d dB left to allocate)"))) << lines[9];
    // Channel progress lines: total 1 + 2 * 6 * 3 = 37, never decreasing, ending at 37.
    std::size_t i = 10;
    int64_t last = -1;
    std::regex render(R"(varnel-progress-json: \{"v":1,"phase":"render","completed":(\d+),"total":37\})");
    std::smatch m;
    while (i < lines.size() && std::regex_match(lines[i], m, render)) {
        int64_t c = std::stoll(m[1]);
        EXPECT_GE(c, last);
        last = c;
        ++i;
    }
    EXPECT_EQ(last, 37);
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i++], R"(varnel-progress-json: {"v":1,"phase":"finalize","completed":0,"total":1})");
    EXPECT_EQ(lines[i++], "");
    for (const auto& name : {"Bass", "Drums", "Keys"}) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i].rfind(std::string("stem  ") + name, 0), 0u) << lines[i];
        ++i;
    }
    // The contamination report, then the null test.
    const std::vector<std::string> header = {"", "--- contamination report ---",
                                             "how much of each stem is not its own source, and what it looks like", ""};
    for (const auto& h : header) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i++], h);
    }
    std::regex report_line(R"(  (Bass |Drums|Keys ) {9} foreign [ -]{0,2}-?\d+\.\d dB   (resembles (Bass|Drums|Keys) \(\d\.\d\d\))?(  <-- check this)?)");
    for (int k = 0; k < 3; ++k) {
        ASSERT_LT(i, lines.size());
        EXPECT_TRUE(std::regex_match(lines[i], report_line)) << lines[i];
        ++i;
    }
    const std::vector<std::string> footer = {"", "  under -30 dB is clean, -20 to -30 is usually inaudible,",
                                             "  above -20 dB you will probably hear it.", ""};
    for (const auto& f : footer) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i++], f);
    }
    ASSERT_EQ(i + 1, lines.size());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(null residual: -\d+\.\d dBFS  PASS)"))) << lines.back();

    // The stems are 32-bit float WAVs of the mix's shape and sum to the mix.
    AudioBuffer sum(2, d.mix.cols(), 0.0);
    for (const auto& name : d.names) {
        std::string path = (dir / "out" / (name + ".wav")).string();
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << path;
        sf_close(f);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(info.samplerate, sr);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(d.mix.cols()));
        AudioBuffer stem = read_audio(path);
        for (std::size_t k = 0; k < sum.size(); ++k) sum.flat()[k] += stem.flat()[k];
    }
    AudioBuffer mix = read_audio((dir / "mix" / "Song.wav").string());
    double worst = 0;
    for (std::size_t k = 0; k < sum.size(); ++k) worst = std::max(worst, std::abs(sum.flat()[k] - mix.flat()[k]));
    EXPECT_LT(worst, 1e-6);
    EXPECT_FALSE(fs::exists(dir / "out" / "_NULL_RESIDUAL.wav"));
}

}  // namespace

namespace {

TEST_F(RunTest, SameInputGivesTheSameStemsTwice) {
    write_demo_project(dir.string(), 8000, 2.0, 3);
    const std::vector<std::string> names = {"Bass", "Drums", "Keys"};
    std::vector<AudioBuffer> stems[2];
    for (int run = 0; run < 2; ++run) {
        const std::string out = "out" + std::to_string(run);
        auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", out}, dir.string());
        ASSERT_EQ(o.status, 0) << o.err;
        for (const auto& name : names) stems[run].push_back(read_audio((dir / out / (name + ".wav")).string()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(stems[0][i].size(), stems[1][i].size());
        for (std::size_t k = 0; k < stems[0][i].size(); ++k)
            ASSERT_EQ(stems[0][i].flat()[k], stems[1][i].flat()[k]) << names[i] << " sample " << k;
    }
}

}  // namespace
