// A run whose taps were bounced with offsets: the run shifts them back, says
// so, and the stems still null against the mix.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "scripts/demo_project.h"
#include "support/spawn.h"

using namespace varnel;
using namespace varnel::demo;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

// The tap as bounced `offset` frames late (negative: early), same length.
AudioBuffer bounced_with_offset(const AudioBuffer& tap, int64_t offset) {
    AudioBuffer out(tap.rows(), tap.cols(), 0.0);
    const int64_t n = static_cast<int64_t>(tap.cols());
    for (std::size_t r = 0; r < tap.rows(); ++r)
        for (int64_t t = 0; t < n; ++t) {
            const int64_t src = t - offset;
            if (src >= 0 && src < n) out(r, t) = tap(r, src);
        }
    return out;
}

TEST(AlignmentRun, OffsetTapsAreShiftedBackAndTheStemsNull) {
    const fs::path dir = fs::temp_directory_path() / ("varnel-e2e-align-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "taps");
    fs::create_directories(dir / "mix");
    const int64_t sr = 16000;  // at least two 5 s voting windows are needed
    DemoTaps d = make_demo_taps(sr, 12.0, 4);
    const int64_t offsets[] = {37, 0, 0, -120};  // Drums late, Vox early
    for (std::size_t k = 0; k < d.names.size(); ++k)
        write_audio((dir / "taps" / (d.names[k] + ".wav")).string(), bounced_with_offset(d.taps[k], offsets[k]), sr);
    write_audio((dir / "mix" / "Song.wav").string(), d.mix, sr);

    auto o = spawn(runvale_path(), {"--mix", "mix/Song.wav", "--taps", "taps", "--out", "out", "--no-report"},
                   dir.string());
    ASSERT_EQ(o.status, 0) << o.err;
    // Names run in file-name order (Bass, Drums, Keys, Vox); lags undo the offsets.
    EXPECT_NE(o.out.find("mix   Song.wav  16000 Hz  2ch  12.0s\n"
                         "alignment-json: {\"name\": \"Drums\", \"lag\": -37}\n"
                         "alignment-json: {\"name\": \"Vox\", \"lag\": 120}\n"
                         "raw difference (taps summed vs mix): "),
              std::string::npos)
        << o.out;
    EXPECT_TRUE(std::regex_search(o.out, std::regex("null residual: -\\d+\\.\\d dBFS  PASS\n$"))) << o.out;
    fs::remove_all(dir);
}

}  // namespace
