/*
 * Checks that stems are written as 32-bit float WAV files, that the printed lines and the null
 * test agree with them, and that the files read back to the right sum. Delivery holds a small set
 * of stems and their mix, passes views of them to write_render_outputs and captures the text;
 * read_wav then opens the results through libsndfile. Tests change the fixture's fields first and
 * then use run or call. The read_back_sum tests do without the fixture and write their own files
 * with write_float.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>

#include "core/errors.h"
#include "output/delivery.h"
#include "platform/thread_pool.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::captured_stdout;
using testing::lines_of;

using testing::TempDir;

struct WavFile {
    // libsndfile expects a zeroed format field when a file is opened for reading, so the braces
    // matter.
    SF_INFO info{};
    AudioBuffer audio;  // channels x frames
};

WavFile read_wav(const std::string& path) {
    WavFile w;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
    if (!f) throw std::runtime_error("cannot open " + path);
    // Samples come interleaved: in a stereo file, channel 1 of frame 3 is at index 3 * 2 + 1 = 7
    // and goes to audio(1, 3).
    std::vector<double> inter(static_cast<std::size_t>(w.info.frames * w.info.channels));
    sf_readf_double(f, inter.data(), w.info.frames);
    sf_close(f);
    w.audio = AudioBuffer(w.info.channels, w.info.frames);
    for (sf_count_t i = 0; i < w.info.frames; ++i)
        for (int c = 0; c < w.info.channels; ++c) w.audio(c, i) = inter[i * w.info.channels + c];
    return w;
}

void write_float(const std::string& path, const AudioBuffer& audio, int64_t sr) {
    Matrix<float> f(audio.rows(), audio.cols());
    for (std::size_t i = 0; i < audio.size(); ++i) f.data()[i] = static_cast<float>(audio.data()[i]);
    write_float_wav(path, std::as_const(f).view(), sr);
}

AudioBuffer filled(std::size_t channels, std::size_t frames, double a, double b) {
    AudioBuffer x(channels, frames);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) x(c, i) = i % 2 ? b : a;
    return x;
}

// Three stems whose levels are known and whose sum is exactly the mix.
struct Delivery {
    static constexpr int64_t sr = 8000;
    static constexpr std::size_t n = 800;
    static constexpr int64_t nfft = 1024;
    // The é takes two bytes in UTF-8, which tests that columns are padded by character; the third
    // name is wider than its column.
    std::vector<std::string> names{"kick", "Café", "a_rather_long_name"};
    StemMap est, tap_buffers;
    AudioBuffer mix;
    StreamedBandMasks M{nfft, static_cast<double>(sr), 8};
    Args args;
    double threshold = -140.0;

    // Even frames sum to 0.5 + 0.25 + 0 = 0.75 and odd ones to 0.5 - 0.25 + 0 = 0.25, as in mix.
    // These values are exact in 32 bits, so the null residual is zero. Two of the taps differ from
    // their estimates, so the two level columns can be told apart.
    explicit Delivery(const std::string& out) {
        args.out = out;
        est.set("kick", filled(2, n, 0.5, 0.5));
        est.set("Café", filled(2, n, 0.25, -0.25));
        est.set("a_rather_long_name", AudioBuffer(2, n, 0.0));
        tap_buffers.set("kick", filled(2, n, 0.5, 0.5));
        tap_buffers.set("Café", AudioBuffer(2, n, 0.0));
        tap_buffers.set("a_rather_long_name", filled(2, n, 0.1, 0.1));
        mix = filled(2, n, 0.75, 0.25);
    }
    // The views borrow this object's buffers and are made anew for each call, so tests may replace
    // fields beforehand.
    void call(const std::function<void()>& release_mix = {}) const {
        StemViewMap taps;
        for (const auto& [name, buf] : tap_buffers) taps.set(name, buf.view());
        write_render_outputs(args, {est, taps, names, sr, mix.view(), &M, nfft, threshold}, release_mix);
    }
    // When the call throws, the captured text is lost; tests that need both the text and the
    // exception redirect std::cout themselves and use call.
    std::string run(const std::function<void()>& release_mix = {}) const {
        return captured_stdout([&] { call(release_mix); });
    }
};

TEST(WriteRenderOutputs, FilesStemLinesAndNullTest) {
    TempDir tmp;
    const std::string out = tmp.path + "/deep/er/out";
    fs::create_directories(out);
    std::ofstream(out + "/notes.txt") << "keep";
    std::ofstream(out + "/kick.wav") << "an older file";
    Delivery d(out);
    d.args.no_report = true;
    // Each stem has a constant magnitude, so peak equals rms: 20 log10(0.5) = -6.02 and 20
    // log10(0.25) = -12.04. Silence is shown as -999.0.
    EXPECT_EQ(d.run(),
              "\n"
              "stem  kick           peak   -6.0  rms   -6.0 dBFS   (tap   -6.0)\n"
              "stem  Café           peak  -12.0  rms  -12.0 dBFS   (tap -999.0)\n"
              "stem  a_rather_long_name peak -999.0  rms -999.0 dBFS   (tap  -20.0)\n"
              "\n"
              "null residual: -999.0 dBFS  PASS\n");
    for (const auto& name : d.names) {
        const WavFile w = read_wav(out + "/" + name + ".wav");
        EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(w.info.samplerate, Delivery::sr);
        EXPECT_EQ(w.info.channels, 2);
        ASSERT_EQ(w.info.frames, static_cast<sf_count_t>(Delivery::n));
        for (std::size_t i = 0; i < w.audio.size(); ++i) ASSERT_EQ(w.audio.data()[i], d.est.at(name).data()[i]);
    }
    EXPECT_TRUE(fs::exists(out + "/notes.txt"));
    EXPECT_FALSE(fs::exists(out + "/_NULL_RESIDUAL.wav"));
}

TEST(WriteRenderOutputs, ReportSitsBetweenStemLinesAndNullLine) {
    TempDir tmp;
    Delivery d(tmp.path + "/out");
    d.args.write_null = true;
    const auto lines = lines_of(d.run());
    // A blank line and three stem lines, ten report lines at indices 4 to 13, then a blank line
    // and the null line. A longer or shorter report moves the last two indices.
    ASSERT_EQ(lines.size(), 4u + 10u + 2u);
    EXPECT_TRUE(lines[3].starts_with("stem  a_rather_long_name"));
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "--- contamination report ---");
    EXPECT_TRUE(lines[8].starts_with("  kick           foreign "));
    EXPECT_EQ(lines[13], "  above -20 dB you will probably hear it.");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "null residual: -999.0 dBFS  PASS");
    const WavFile null = read_wav(tmp.path + "/out/_NULL_RESIDUAL.wav");
    EXPECT_EQ(null.info.channels, 2);
    EXPECT_EQ(null.info.frames, static_cast<sf_count_t>(Delivery::n));
}

// A report after the delivery (these tiny stems leave the report no memory
// beside it) runs once the mix is let go, unless the null file is asked for;
// nothing reads the mix after that (here it turns to NaN), and every line and
// file is as without letting it go.
TEST(WriteRenderOutputs, LateReportRunsOnceTheMixIsLetGo) {
    for (const bool write_null : {false, true}) {
        SCOPED_TRACE(write_null);
        TempDir kept, let_go;
        Delivery plain(kept.path);
        plain.args.write_null = write_null;
        const std::string expected = plain.run();
        Delivery d(let_go.path);
        d.args.write_null = write_null;
        int released = 0;
        const std::string printed = d.run([&] {
            ++released;
            // The samples are overwritten in place and the storage stays, so a late read would
            // bring NaN into the results instead of crashing, and the comparison with the plain
            // run would show it.
            std::fill(d.mix.data(), d.mix.data() + d.mix.size(), std::nan(""));
        });
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(released, write_null ? 0 : 1);
        EXPECT_EQ(fs::exists(let_go.path + "/_NULL_RESIDUAL.wav"), write_null);
    }
}

// A stem above full scale cannot be rebuilt within -140 dBFS by 32-bit
// samples: FAIL, the residual file still written, then the refusal.
TEST(WriteRenderOutputs, FailedNullTestIsRefusedAfterItsLine) {
    TempDir tmp;
    Delivery d(tmp.path);
    d.args.no_report = d.args.write_null = true;
    d.names = {"loud"};
    // 32-bit values just above 4 are 2^-21, about 4.8e-7, apart, so 4 + 1.5e-7 rounds to 4.0 and
    // no closer value exists. The 1.5e-7 left over is 20 log10(1.5e-7) = -136.5 dBFS, above the
    // -140 threshold.
    d.mix = filled(1, 4, 4.0 + 1.5e-7, 0.5);
    d.est = StemMap();
    d.est.set("loud", d.mix);
    d.tap_buffers = StemMap();
    d.tap_buffers.set("loud", d.mix);
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    std::optional<Refusal> refusal;
    try {
        d.call();
    } catch (const Refusal& r) {
        refusal = r;
    }
    // ASSERT_TRUE can leave the test at once and destroy out, so std::cout must have its own
    // buffer back first.
    std::cout.rdbuf(old);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message(), "written single-band stems failed reconstruction verification");
    EXPECT_EQ(refusal->status(), 1);
    EXPECT_TRUE(out.str().ends_with("\n\nnull residual: -136.5 dBFS  FAIL\n")) << out.str();
    const WavFile null = read_wav(tmp.path + "/_NULL_RESIDUAL.wav");
    // 4 + 1.5e-7 is itself rounded as a double, so the expected residual is formed by the same sum
    // and difference, not written as 1.5e-7.
    EXPECT_EQ(null.audio(0, 0), static_cast<double>(static_cast<float>(1.5e-7 + 4.0 - 4.0)));
}

// The test passes only strictly below the threshold: a peak equal to it fails
// and is refused, one just under it passes.
TEST(WriteRenderOutputs, NullPeakEqualToTheThresholdFails) {
    const AudioBuffer mix = filled(1, 4, 4.0 + 1.5e-7, 0.5);
    const double peak = 20.0 * std::log10(mix(0, 0) - 4.0);
    // peak is negative, so the next double towards zero is slightly higher and lets the same
    // residual pass. Both cases print -136.5, since one step does not show at one decimal.
    struct Case {
        double threshold;
        bool pass;
    } cases[] = {{peak, false}, {std::nextafter(peak, 0.0), true}};
    for (const auto& c : cases) {
        TempDir tmp;
        Delivery d(tmp.path);
        d.args.no_report = true;
        d.threshold = c.threshold;
        d.names = {"loud"};
        d.mix = mix;
        d.est = StemMap();
        d.est.set("loud", mix);
        d.tap_buffers = StemMap();
        d.tap_buffers.set("loud", mix);
        std::ostringstream out;
        auto* old = std::cout.rdbuf(out.rdbuf());
        bool refused = false;
        try {
            d.call();
        } catch (const Refusal&) {
            refused = true;
        }
        std::cout.rdbuf(old);
        EXPECT_EQ(refused, !c.pass);
        EXPECT_TRUE(out.str().ends_with(c.pass ? "null residual: -136.5 dBFS  PASS\n" : "null residual: -136.5 dBFS  FAIL\n"))
            << out.str();
    }
}

// Delivery fails before any file or line; a folder that cannot be made fails first.
TEST(WriteRenderOutputs, FailuresBeforeTheFirstFile) {
    TempDir tmp;
    {
        Delivery d(tmp.path + "/made");
        // With kick silent, the stems fall 0.5 short of the mix in every sample: 0.25 against
        // 0.75, and -0.25 against 0.25. That is far more than rounding can explain, so the call
        // throws with the folder made but still empty.
        d.est.set("kick", AudioBuffer(2, Delivery::n, 0.0));
        try {
            const std::string printed = d.run();
            ADD_FAILURE() << printed;
        } catch (const FloatingPointError& e) {
            EXPECT_STREQ(e.what(), "coordinated FLOAT32 delivery exceeded its rounding-only bound");
        }
        EXPECT_TRUE(fs::is_directory(tmp.path + "/made"));
        EXPECT_TRUE(fs::is_empty(tmp.path + "/made"));
    }
    {
        std::ofstream(tmp.path + "/plain") << "x";
        Delivery d(tmp.path + "/plain/out");
        EXPECT_THROW(d.run(), FileSystemError);
    }
}

// A file changed between writing and reading back: the first one in order is named.
TEST(ReadBackSum, RefusesTheFirstFileThatDoesNotMatch) {
    const std::vector<std::string> names{"a", "b", "c"};
    const AudioBuffer good = filled(2, 100, 0.25, -0.5);
    struct Case {
        std::string what;
        AudioBuffer b;
        int64_t b_rate;
    } cases[] = {
        {"rate", good, 16000},
        {"channels", filled(1, 100, 0.25, 0.25), 8000},
        {"length", filled(2, 99, 0.25, 0.25), 8000},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_float(tmp.path + "/a.wav", good, 8000);
        write_float(tmp.path + "/b.wav", c.b, c.b_rate);
        // c is wrong as well, with three channels, so a message naming b shows that the first
        // failure in name order wins.
        write_float(tmp.path + "/c.wav", filled(3, 100, 0.0, 0.0), 8000);
        try {
            read_back_sum(tmp.path, names, 8000, 2, 100);
            ADD_FAILURE() << c.what;
        } catch (const Refusal& r) {
            EXPECT_EQ(r.message(), "written stem verification failed for b") << c.what;
        }
    }
    TempDir tmp;
    for (const auto& name : names) write_float(tmp.path + "/" + name + ".wav", good, 8000);
    const AudioBuffer sum = read_back_sum(tmp.path, names, 8000, 2, 100);
    // Three equal files give 3 * 0.25 on even frames and 3 * -0.5 on odd ones, exact in 32 bits.
    EXPECT_EQ(sum(0, 0), 0.75);
    EXPECT_EQ(sum(1, 1), -1.5);
}

// Stretches of frames read side by side give the same sum, and the first
// file in name order that fails is still the one refused.
TEST(ReadBackSum, AThreadPoolChangesNeitherTheSumNorTheFileRefused) {
    const std::vector<std::string> names{"a", "b", "c", "d"};
    // The extra 123 frames keep the length from being a multiple of 65536, so work cut at that
    // size would end in a short piece.
    const std::size_t frames = 3 * 65536 + 123;
    TempDir tmp;
    for (std::size_t s = 0; s < names.size(); ++s) {
        AudioBuffer x(2, frames);
        for (std::size_t i = 0; i < x.size(); ++i) x.data()[i] = std::sin(0.001 * static_cast<double>(i * (s + 3)));
        write_float(tmp.path + "/" + names[s] + ".wav", x, 8000);
    }
    ThreadPool pool(3);
    const AudioBuffer alone = read_back_sum(tmp.path, names, 8000, 2, frames);
    const AudioBuffer shared = read_back_sum(tmp.path, names, 8000, 2, frames, &pool);
    // Compared byte by byte, so not even the last bit may depend on how the work was shared.
    ASSERT_EQ(0, std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(double)));

    // c cut short on disk, then d at another rate as well: c is named.
    fs::resize_file(tmp.path + "/c.wav", fs::file_size(tmp.path + "/c.wav") - 4096);
    // At 2 channels of 4 bytes, the cut removes 4096 / 8 = 512 frames from the end of c. On the
    // second pass d has a wrong rate, which its header already shows, yet c must still be named.
    for (bool d_bad : {false, true}) {
        if (d_bad) write_float(tmp.path + "/d.wav", filled(2, frames, 0.0, 0.0), 16000);
        try {
            read_back_sum(tmp.path, names, 8000, 2, frames, &pool);
            ADD_FAILURE() << d_bad;
        } catch (const Refusal& r) {
            EXPECT_EQ(r.message(), "written stem verification failed for c") << d_bad;
        }
    }
}

}  // namespace
}  // namespace varnel
