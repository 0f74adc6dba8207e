// Loading real audio files, joining .L/.R pairs and checking taps against the mix.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "fixtures.h"
#include "inputs/loading.h"
#include "support/little_memory.h"

namespace varnel {
namespace {

using testing::TempDir;
using testing::test_sample;
using testing::write_audio;

// True when `a` holds test_sample(c, i) in row c (offset by `first_channel`) for
// its first `frames` columns, and zeros after them.
::testing::AssertionResult holds_signal(const AudioBuffer& a, int64_t frames, int first_channel = 0) {
    // The loops walk the buffer's own shape, so a buffer with no columns, or with fewer than
    // `frames`, passes without a complaint. Callers that care about the size have to check rows
    // and columns themselves.
    for (std::size_t c = 0; c < a.rows(); ++c)
        for (std::size_t i = 0; i < a.cols(); ++i) {
            // Samples are compared exactly, without a tolerance, so the values must survive
            // storage and scaling bit for bit. With 600 frames wanted, column 599 must match
            // test_sample and column 600 must be 0.0.
            double want = static_cast<int64_t>(i) < frames ? test_sample(static_cast<int>(c) + first_channel, i) : 0.0;
            if (a(c, i) != want)
                return ::testing::AssertionFailure() << "row " << c << " frame " << i << ": " << a(c, i) << " != " << want;
        }
    return ::testing::AssertionSuccess();
}

// Each format goes through a write and a load, and every sample is compared with the generator's
// value. Extensions differ in case and spelling as well, since "b.WAV", "d.aiff" and "e.aif" must
// all load.
TEST(Load, FormatsAreReadChannelFirstAtFullScale) {
    struct {
        const char* name;
        int format;
        int channels;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},   {"b.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3},    {"d.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2},
        {"e.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1},  {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
        {"g.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 2},    {"h.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 1},
        {"i.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2},
    };
    TempDir dir;
    const int64_t frames = 70001;  // spans several read chunks
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_audio(dir / c.name, c.format, c.channels, frames, 44100);
        auto [audio, rate] = load(dir / c.name);
        EXPECT_EQ(rate, 44100);
        // The shape is asserted before the samples because holds_signal would accept a buffer that
        // lacks a channel or a stretch of frames.
        ASSERT_EQ(audio.rows(), static_cast<std::size_t>(c.channels));
        ASSERT_EQ(audio.cols(), static_cast<std::size_t>(frames));
        EXPECT_TRUE(holds_signal(audio, frames));
    }

    // Integer full scale is 1.0: the most negative 16-bit value reads as -1.0.
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "full.wav").c_str(), SFM_WRITE, &info);
    // Dividing by 32768 gives the expected values: -32768 reads as -1.0, 16384 as 0.5, and 32767
    // stays just below 1.0. The negative end reaches full scale while the positive end does not.
    short s[3] = {-32768, 16384, 32767};
    sf_writef_short(f, s, 3);
    // The file must be closed before it is loaded, because closing is what completes the header
    // and writes out pending data.
    sf_close(f);
    auto [full, rate] = load(dir / "full.wav");
    EXPECT_EQ(full(0, 0), -1.0);
    EXPECT_EQ(full(0, 1), 0.5);
    EXPECT_EQ(full(0, 2), 32767.0 / 32768.0);

    // A file without frames is valid input. The channel count still comes through, so the result
    // has two rows and no columns instead of being an error.
    write_audio(dir / "empty.wav", testing::kWav16, 2, 0);
    auto [empty, empty_rate] = load(dir / "empty.wav");
    EXPECT_EQ(empty.rows(), 2u);
    EXPECT_EQ(empty.cols(), 0u);
}

TEST(Load, DamagedFilesRaiseReadErrors) {
    TempDir dir;
    // Files cut to half their size: FLAC loses sync while decoding, CAF is refused on opening.
    for (auto [name, format] : {std::pair{"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                std::pair{"cut.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT}}) {
        // The file is first written whole and then cut, so its header is well formed and describes
        // 20000 frames that are no longer all there.
        write_audio(dir / name, format, 2, 20000);
        struct stat st;
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        ASSERT_EQ(::truncate((dir / name).c_str(), st.st_size / 2), 0);
    }
    dir.touch("text.wav", "this is not audio");
    dir.touch("zero.aiff", "");
    // A folder with an audio name reaches load like any other path and must be refused with the
    // same kind of error.
    dir.mkdirs("folder.wav");

    // Each message names the file and carries the audio library's reason after the prefix.
    struct {
        // `message` is the required beginning of the text, not all of it. Rows ending in a lone
        // "F" or "S" pin the prefix and just the first letter of the reason.
        std::string name, message;
    } cases[] = {
        {"text.wav", "Error opening '" + (dir / "text.wav") + "': Format not recognised."},
        {"zero.aiff", "Error opening '" + (dir / "zero.aiff") + "': F"},
        {"folder.wav", "Error opening '" + (dir / "folder.wav") + "': F"},
        {"missing.wav", "Error opening '" + (dir / "missing.wav") + "': System error"},
        {"cut.flac", "Error reading '" + (dir / "cut.flac") + "': Error"},
        {"cut.caf", "Error opening '" + (dir / "cut.caf") + "': S"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load(dir / c.name);
            // Reached when load returns normally, which would otherwise let a damaged file pass
            // the test unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const AudioReadError& e) {
            // The actual text is cut to the expected length before comparing. "Error opening"
            // against "Error reading" also shows at which stage the file failed: cut.flac opens
            // and fails later, cut.caf does not open.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
}

// The audio library keeps the reason of a failed open in one place for the
// whole process. Files refused for different reasons, opened side by side
// with a file that opens, each give their own reason, as when opened alone.
TEST(Load, RefusalsOpenedSideBySideKeepTheirOwnReasons) {
    TempDir dir;
    dir.touch("text.wav", "this is not audio");
    write_audio(dir / "cut.wav", testing::kWav16, 2, 100);
    // Thirty bytes end inside the WAV header, which takes 44 bytes, so this file is refused on
    // opening rather than loaded with fewer frames.
    ASSERT_EQ(::truncate((dir / "cut.wav").c_str(), 30), 0);
    write_audio(dir / "cut.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 2, 20000);
    // The float samples alone need 20000 * 2 * 4 = 160000 bytes, so a file of 40000 bytes holds
    // less than a quarter of what its header describes.
    ASSERT_EQ(::truncate((dir / "cut.caf").c_str(), 40000), 0);
    write_audio(dir / "good.wav", testing::kWav16, 1, 10);

    // "missing.wav" is never created, which adds a reason from the operating system to those that
    // come from the file contents.
    const std::vector<std::string> refused = {"text.wav", "cut.wav", "cut.caf", "missing.wav"};
    // Turns the outcome of one load into a string, so that runs can be compared with ==. A load
    // that succeeds gives "loaded", which can't be mistaken for a refusal because those start with
    // "Error".
    auto message = [&](const std::string& name) {
        try {
            load(dir / name);
        } catch (const AudioReadError& e) {
            return std::string(e.what());
        }
        return std::string("loaded");
    };
    // The messages collected here, one file at a time on a single thread, are the reference for
    // the threaded run below. They must be complete before the first thread starts, since the
    // threads read them without a lock.
    std::vector<std::string> alone;
    std::set<std::string> reasons;
    for (const auto& name : refused) {
        alone.push_back(message(name));
        const std::string prefix = "Error opening '" + (dir / name) + "': ";
        // rfind with position 0 can match just at the start, so this is a "starts with" check. It
        // also makes the substr below cut exactly the reason.
        ASSERT_EQ(alone.back().rfind(prefix, 0), 0u) << alone.back();
        reasons.insert(alone.back().substr(prefix.size()));
    }
    // The set drops equal reasons. If two files shared one, a thread that picked up the other
    // file's reason would still look right.
    ASSERT_EQ(reasons.size(), refused.size()) << "the reasons must differ to tell them apart";

    // Two threads per refused file, and two that open the good file.
    constexpr int kOpens = 300;
    // Four refused files give 2 * 4 + 2 = 10 threads.
    const std::size_t threads = 2 * refused.size() + 2;
    // Each thread writes to its own element and the vector is never resized, so no lock is needed.
    // An empty string means that no wrong message was seen.
    std::vector<std::string> first_wrong(threads);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Threads 0 and 1 get file 0, threads 6 and 7 get file 3, and threads 8 and 9 get k =
            // 4, one past the last refused file, which selects the good file.
            const std::size_t k = t / 2;
            // A thread stops at its first wrong message, so the one reported is the first and is
            // not overwritten by later rounds.
            for (int i = 0; i < kOpens && first_wrong[t].empty(); ++i) {
                if (k == refused.size()) {
                    load(dir / "good.wav");
                } else if (std::string got = message(refused[k]); got != alone[k]) {
                    first_wrong[t] = got;
                }
            }
        });
    // The joins come before the results are read, and before the locals that the threads hold by
    // reference go out of scope.
    for (auto& thread : pool) thread.join();
    // The last two slots belong to the good file and are left out, because `alone` has no entry
    // for them.
    for (std::size_t t = 0; t < 2 * refused.size(); ++t) EXPECT_EQ(first_wrong[t], "") << "expected " << alone[t / 2];
}

TEST(Load, TruncatedPcmKeepsTheFramesPresent) {
    TempDir dir;
    write_audio(dir / "full.wav", testing::kWav16, 2, 1000);
    // The header takes 44 bytes and a stereo 16-bit frame 2 * 2 = 4 bytes, so the file is cut to
    // 2444 bytes right after frame 600. The header still speaks of 1000 frames.
    ASSERT_EQ(::truncate((dir / "full.wav").c_str(), 44 + 4 * 600), 0);
    auto [audio, rate] = load(dir / "full.wav");
    // The result has 600 columns and not 1000 with a silent tail: missing frames are dropped, not
    // filled with zeros.
    EXPECT_EQ(audio.cols(), 600u);
    EXPECT_TRUE(holds_signal(audio, 600));
}

// A header's frame count is only a hint: a FLAC file that claims far more
// frames than it holds, or that holds far more frames than its size suggests
// (silence), loads exactly its frames with the values of an honest file.
TEST(Load, FramesFollowWhatIsDecodedNotTheHeader) {
    TempDir dir;
    write_audio(dir / "honest.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 30000);
    write_audio(dir / "lying.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 30000);
    // Both files hold the same audio, and from here on they differ in the frame count that the
    // second one claims: 200 million instead of 30000.
    testing::claim_flac_frames(dir / "lying.flac", 200'000'000);
    auto [honest, honest_rate] = load(dir / "honest.flac");
    auto [lying, lying_rate] = load(dir / "lying.flac");
    EXPECT_EQ(lying_rate, honest_rate);
    // The column count is asserted first because holds_signal alone would also accept extra zero
    // columns, such as an unfilled rest of a buffer sized by the claim.
    ASSERT_EQ(lying.cols(), 30000u);
    EXPECT_TRUE(holds_signal(lying, 30000));
    EXPECT_TRUE(holds_signal(honest, 30000));

    // 400000 frames of near silence compress to a few bytes per block, far
    // fewer than a byte per frame.
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "quiet.flac").c_str(), SFM_WRITE, &info);
    std::vector<short> frames(2 * 400000, 0);
    // Samples are interleaved, so index 2 * 399999 + 1 = 799999 is the second channel of the last
    // frame. One mark at the very end reveals a lost tail, a shifted frame or swapped channels.
    frames[2 * 399999 + 1] = 16384;
    sf_writef_short(f, frames.data(), 400000);
    sf_close(f);
    auto [quiet, quiet_rate] = load(dir / "quiet.flac");
    ASSERT_EQ(quiet.cols(), 400000u);
    // 16384 / 32768 = 0.5 must appear in row 1 and the last column, while its neighbour in row 0
    // and the first frame stay silent.
    EXPECT_EQ(quiet(1, 399999), 0.5);
    EXPECT_EQ(quiet(0, 399999), 0.0);
    EXPECT_EQ(quiet(1, 0), 0.0);
}

// Inputs that are not files are refused before they are opened: reading a
// FIFO would block the run, a device would never end.
TEST(Load, InputsThatAreNotFilesAreRefusedUnopened) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
    // The link itself has an ordinary audio name, so the refusal has to depend on what it points
    // to and not on the path's spelling.
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.wav").c_str()), 0);
    for (const std::string& path : {dir / "pipe.wav", dir / "zero.wav", std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        try {
            load(path);
            ADD_FAILURE() << "loaded";
        } catch (const AudioReadError& e) {
            // The whole message is compared here, and the path in it is the one given by the
            // caller: for the link, its own name and not its target.
            EXPECT_EQ(std::string(e.what()), "Error opening '" + path + "': not a regular file");
        }
    }
}

#if defined(__linux__)
// Memory that runs out while an input is read gives a refusal naming the file.
// A 16-bit WAV of 100 million stereo frames, its samples a hole in the file,
// needs 1.6 GB as 64-bit samples; the child reading it has 512 MB to spare.
TEST(Load, RunningOutOfMemoryNamesTheFile) {
    if (testing::kSanitizerBuild) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
    TempDir dir;
    const std::string path = dir / "big.wav";
    // 100 million frames of 4 bytes each. The value still fits the 32-bit size fields of a WAV
    // header, also after 36 is added.
    const uint32_t data_bytes = 400'000'000;
    {
        std::ofstream out(path, std::ios::binary);
        // WAV numbers are stored with the low byte first, whatever the machine's own order. For
        // example, 16 is written as the bytes 10 00 00 00 in hexadecimal.
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff)); };
        auto u16 = [&](uint16_t v) { out.put(static_cast<char>(v & 0xff)); out.put(static_cast<char>(v >> 8)); };
        out << "RIFF";
        // The RIFF size counts what follows its own field: 36 bytes of remaining header plus the
        // samples. The first 8 bytes of the file are not included.
        u32(36 + data_bytes);
        out << "WAVEfmt ";
        // Size of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes.
        u32(16);
        u16(1);  // PCM
        u16(2);
        u32(8000);
        // Bytes per second: 8000 frames of 4 bytes. It has to agree with the rate, the frame size
        // and the 16 bits written around it.
        u32(8000 * 4);
        u16(4);
        u16(16);
        out << "data";
        u32(data_bytes);
    }
    // Here truncate lengthens the file to its full size without writing samples. The block above
    // has already closed the stream, so the 44 header bytes are in the file by then.
    ASSERT_EQ(::truncate(path.c_str(), 44 + static_cast<off_t>(data_bytes)), 0);

    // The limit is 512 * 2^20 bytes. The load runs in a child so that the shortage doesn't touch
    // the test process, and the outcome comes back as text.
    const std::string said = testing::in_child_with_little_memory(512u << 20, [&] {
        std::string said = "loaded";
        try {
            load(path);
        } catch (const AudioReadError& e) {
            said = e.what();
        } catch (const std::exception& e) {
            // Any other exception, such as a plain std::bad_alloc, is marked "other: ", so a
            // failure that was not turned into an AudioReadError shows up in the comparison below.
            said = std::string("other: ") + e.what();
        }
        return said;
    });
    EXPECT_EQ(said, "Error reading '" + path + "': out of memory");
}
#endif

TEST(LoadAudioInput, PairChecks) {
    struct Side {
        int channels;
        int rate;
        int64_t frames;
    };
    // Several rows break more than one rule at once, which fixes the order of the checks: channels
    // of the left side, channels of the right side, sample rate, length. The first broken rule is
    // the one reported.
    struct {
        const char* label;
        Side left, right;
        std::string error;  // empty: joins
    } cases[] = {
        {"joins two mono sides", {1, 8000, 500}, {1, 8000, 500}, ""},
        {"stereo left", {2, 8000, 500}, {1, 8000, 500}, "Kick.L.wav: 2-channel; each .L/.R side must be mono."},
        {"both stereo: only the left is named", {2, 8000, 500}, {2, 9000, 400},
         "Kick.L.wav: 2-channel; each .L/.R side must be mono."},
        {"stereo right", {1, 8000, 500}, {2, 8000, 500}, "Kick.R.aif: 2-channel; each .L/.R side must be mono."},
        {"rates before lengths", {1, 8000, 500}, {1, 9000, 400},
         "Kick.L.wav and Kick.R.aif have different sample rates. Bounce both mono sides at the same sample rate."},
        {"lengths", {1, 8000, 500}, {1, 8000, 499},
         "Kick.L.wav and Kick.R.aif have different lengths. Bounce both mono sides over the exact same range."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_audio(dir / "Kick.L.wav", testing::kWav16, c.left.channels, c.left.frames, c.left.rate);
        // The two sides use different containers on purpose; the joining row shows that a WAV and
        // an AIFF file can form one pair.
        write_audio(dir / "Kick.R.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, c.right.channels, c.right.frames, c.right.rate);
        StemInput pair("Kick", {dir / "Kick.L.wav", dir / "Kick.R.aif"});
        if (c.error.empty()) {
            auto [audio, rate] = load_audio_input(pair);
            EXPECT_EQ(rate, 8000);
            ASSERT_EQ(audio.rows(), 2u);
            ASSERT_EQ(audio.cols(), 500u);
            for (int64_t i = 0; i < 500; ++i) {
                // Both rows are compared with channel 0, since each side is a mono file written
                // from channel 0. holds_signal doesn't fit here because it expects channel 1 in
                // the second row.
                EXPECT_EQ(audio(0, i), test_sample(0, i));
                EXPECT_EQ(audio(1, i), test_sample(0, i));
            }
            continue;
        }
        try {
            load_audio_input(pair);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            // The messages name the files without their folder, so the texts in the table don't
            // depend on the temporary path.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    // Both sides are read before any check: a broken right side is reported
    // even when the left side is wrong too.
    TempDir dir;
    // Two channels on the left would raise a ValueError by itself, so an AudioReadError proves
    // that the right side was read before the channels were checked.
    write_audio(dir / "V.L.wav", testing::kWav16, 2, 10);
    dir.touch("V.R.wav", "junk");
    EXPECT_THROW(load_audio_input(StemInput("V", {dir / "V.L.wav", dir / "V.R.wav"})), AudioReadError);
}

// One file to be written into the taps folder. The two sides of a pair are two entries with one
// channel each.
struct TapFile {
    std::string name;
    int channels;
    int rate;
    int64_t frames;
};

TEST(LoadStemInputs, ChecksAgainstTheMix) {
    struct Case {
        const char* label;
        std::vector<TapFile> taps;
        int64_t mix_sr, mix_channels, mix_frames;
        bool any_channels, strict;
        // When empty, the call must succeed. Warnings are compared in either case, but a refused
        // call returns no taps, so its `shapes` stays empty.
        std::string error;
        std::vector<std::string> warnings;
        std::vector<std::pair<std::string, std::size_t>> shapes;  // name -> rows (cols are mix_frames)
    };
    // The rows mark the limits. Against 4000 frames, 3998 and 4001 pass silently, while 4003 gives
    // a warning, or an error when strict. Lengths are printed as seconds with two decimals, so
    // 4003 / 8000 = 0.500375 shows as 0.50 on both sides of the warning, and 100 / 8000 = 0.0125
    // shows as 0.01.
    const std::vector<Case> cases = {
        {"exact taps in plan order", {{"b.wav", 2, 8000, 4000}, {"A.flac", 2, 8000, 4000}}, 8000, 2, 4000, false, false,
         "", {}, {{"A", 2}, {"b", 2}}},
        {"1 or 2 frames off fit silently, strict too",
         {{"Short.wav", 2, 8000, 3998}, {"Long.wav", 2, 8000, 4001}}, 8000, 2, 4000, false, true, "", {},
         {{"Long", 2}, {"Short", 2}}},
        {"3 frames long: warning and cut", {{"Bass.wav", 2, 8000, 4003}}, 8000, 2, 4000, false, false, "",
         {"  ! Bass length 0.50s vs mix 0.50s - LENGTH MISMATCH"}, {{"Bass", 2}}},
        {"3 frames long with strict", {{"Bass.wav", 2, 8000, 4003}}, 8000, 2, 4000, false, true,
         "Bass has a different length from the mix. Bounce every stem over the exact same range as the mix.", {}, {}},
        {"warning uses each side's own rate", {{"Bass.wav", 2, 44100, 441000}}, 44100, 2, 463050, false, false, "",
         {"  ! Bass length 10.00s vs mix 10.50s - LENGTH MISMATCH"}, {{"Bass", 2}}},
        {"mono tap against a stereo mix", {{"Bass.wav", 1, 8000, 4000}}, 8000, 2, 4000, false, false,
         "Bass: 1-channel but the mix is 2-channel. Bounce everything as stereo, or provide matching mono .L and .R files.",
         {}, {}},
        {"any channels keeps a mono tap, fitted", {{"Bass.wav", 1, 8000, 3990}}, 8000, 2, 4000, true, false, "",
         {"  ! Bass length 0.50s vs mix 0.50s - LENGTH MISMATCH"}, {{"Bass", 1}}},
        {"rate reported before channels", {{"Bass.wav", 1, 9000, 4000}}, 8000, 2, 4000, false, false,
         "Bass: 9000 Hz but mix is 8000 Hz", {}, {}},
        {"a pair has two rows and passes a stereo mix",
         {{"Kick.L.wav", 1, 8000, 4000}, {"Kick.R.wav", 1, 8000, 4000}}, 8000, 2, 4000, false, false, "", {},
         {{"Kick", 2}}},
        {"a pair fails against a mono mix",
         {{"Kick.L.wav", 1, 8000, 4000}, {"Kick.R.wav", 1, 8000, 4000}}, 8000, 1, 4000, false, false,
         "Kick: 2-channel but the mix is 1-channel. Bounce everything as stereo, or provide matching mono .L and .R files.",
         {}, {}},
        {"the first failing tap ends the call; earlier warnings stay",
         {{"A.wav", 2, 8000, 100}, {"B.wav", 2, 7000, 4000}}, 8000, 2, 4000, false, false,
         "B: 7000 Hz but mix is 8000 Hz", {"  ! A length 0.01s vs mix 0.50s - LENGTH MISMATCH"}, {}},
        {"no audio files", {}, 8000, 2, 4000, false, false, "no tap files found", {}, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // Every tap is written in the same WAV format, "A.flac" included, so that row also relies
        // on load going by the content and not by the extension.
        for (auto& t : c.taps) write_audio(dir / t.name, testing::kWav16, t.channels, t.frames, t.rate);
        // Every folder gets a hidden file that is not audio. If planning picked it up, reading it
        // would raise an AudioReadError, which the catch below doesn't take.
        dir.touch(".hidden.wav", "junk");
        std::vector<std::string> warnings;
        // The lines are collected outside the try block, so warnings given before a refusal are
        // still there to be compared.
        auto sink = [&](const std::string& line) { warnings.push_back(line); };
        std::string error;
        StemMap taps;
        try {
            taps = load_stem_inputs(dir.path, c.mix_sr, c.mix_channels, c.mix_frames, c.any_channels, c.strict, sink);
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(warnings, c.warnings);
        // Asserted, not just expected, because the loop below uses the same index for both lists.
        // The order counts too: taps come in plan order, not in the order they were written.
        ASSERT_EQ(taps.size(), c.shapes.size());
        for (std::size_t i = 0; i < taps.size(); ++i) {
            EXPECT_EQ(taps[i].first, c.shapes[i].first);
            EXPECT_EQ(taps[i].second.rows(), c.shapes[i].second);
            EXPECT_EQ(taps[i].second.cols(), static_cast<std::size_t>(c.mix_frames));
        }
        // Fitted taps keep their leading frames and end in zeros.
        for (auto& t : c.taps) {
            // The name up to the first dot is enough for these files: "Kick.L.wav" gives "Kick"
            // and "A.flac" gives "A".
            std::string stem = t.name.substr(0, t.name.find('.'));
            const AudioBuffer* a = taps.find(stem);
            // After a refusal there is no tap to find. A joined pair is skipped as well: it has
            // two rows while its files have one channel, and both rows hold channel 0, which
            // holds_signal would reject.
            if (a && a->rows() == static_cast<std::size_t>(t.channels)) {
                // A tap of 4003 frames is checked over 4000, having been cut; one of 3998 is
                // checked over 3998 and must then end in two zero columns.
                EXPECT_TRUE(holds_signal(*a, std::min(t.frames, c.mix_frames))) << t.name;
            }
        }
    }
}

TEST(LoadStemInputs, DefaultWarningsGoToStandardOutput) {
    TempDir dir;
    write_audio(dir / "Pad.wav", testing::kWav16, 2, 10);
    ::testing::internal::CaptureStdout();
    // The trailing arguments are left out, which shows the defaults: a mismatch warns instead of
    // failing, and the line goes to standard output. 10 / 8000 = 0.00125 seconds is printed as
    // 0.00.
    auto taps = load_stem_inputs(dir.path, 8000, 2, 4000);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  ! Pad length 0.00s vs mix 0.50s - LENGTH MISMATCH\n");
    EXPECT_EQ(taps.size(), 1u);
}

TEST(LoadStemInputs, FailuresPassThrough) {
    TempDir dir;
    write_audio(dir / "A.wav", testing::kWav16, 2, 4000);
    dir.touch("B.wav", "not audio");
    EXPECT_THROW(load_stem_inputs(dir.path, 8000, 2, 4000), AudioReadError);
    EXPECT_THROW(load_stem_inputs(dir / "missing", 8000, 2, 4000), FileSystemError);
    // "A.aif" and "A.wav" would share the name A. B.wav is still unreadable at this point, so
    // getting a ValueError shows that planning finishes before any tap is read.
    dir.touch("A.aif", "x");
    EXPECT_THROW(load_stem_inputs(dir.path, 8000, 2, 4000), ValueError);  // planning refusal
}

// Taps are read side by side, yet a failure is the first one in plan order:
// a later tap that cannot be read never hides an earlier tap's refusal.
TEST(LoadStemInputs, FailuresComeInPlanOrder) {
    TempDir refused_first;
    // A.wav reads well and is refused for its rate, a check that needs the file loaded first,
    // while the three files after it fail at opening.
    write_audio(refused_first / "A.wav", testing::kWav16, 2, 4000, 9000);
    for (const char* name : {"B.wav", "C.wav", "D.wav"}) refused_first.touch(name, "not audio");
    try {
        load_stem_inputs(refused_first.path, 8000, 2, 4000);
        ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "A: 9000 Hz but mix is 8000 Hz");
    }

    // The mirror case: now the unreadable file comes first and must win over the wrong rates of B
    // and C. Together the two halves show that order decides, not the kind of failure.
    TempDir unreadable_first;
    unreadable_first.touch("A.wav", "not audio");
    for (const char* name : {"B.wav", "C.wav"}) write_audio(unreadable_first / name, testing::kWav16, 2, 4000, 9000);
    try {
        load_stem_inputs(unreadable_first.path, 8000, 2, 4000);
        ADD_FAILURE() << "loaded";
    } catch (const AudioReadError& e) {
        EXPECT_NE(std::string(e.what()).find("A.wav"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace varnel
