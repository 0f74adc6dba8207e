// Project resolution: candidate folders, refusals, default output folder and the input summary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <exception>
#include <limits>

#include "core/errors.h"
#include "fixtures.h"
#include "inputs/project.h"
#include "platform/paths.h"

namespace varnel {
namespace {

using testing::TempDir;

// "@" in an expected path stands for the scratch project folder.
std::string expand(const std::string& s, const std::string& root) {
    // The root goes in whole and is not scanned again. With root "/tmp/p", "@/out" becomes
    // "/tmp/p/out", while text without "@", such as "song.wav", comes back unchanged.
    std::string out;
    for (char ch : s) {
        if (ch == '@')
            out += root;
        else
            out += ch;
    }
    return out;
}

// What one run of resolve left behind. An empty refusal means that it returned normally; the paths
// in args are final only in that case.
struct Resolved {
    std::string out;      // standard output
    std::string refusal;  // message of a refusal, if any
    Args args;
};

// Takes args by value and returns the changed copy, so a test can alter its own Args and run again
// from the unresolved state. The working directory belongs to the whole process, so it is switched
// for the call and then put back.
Resolved run_resolve(const std::string& cwd, Args args) {
    Resolved r;
    std::string saved = current_directory();
    EXPECT_EQ(::chdir(cwd.c_str()), 0);
    ::testing::internal::CaptureStdout();
    // An exception other than a refusal waits here until the capture is closed and the directory
    // restored. Thrown on at once, it would leave standard output captured and the tests that
    // follow running in the scratch folder.
    std::exception_ptr other;
    try {
        resolve(args);
    } catch (const Refusal& e) {
        r.refusal = e.message();
    } catch (...) {
        other = std::current_exception();
    }
    r.out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::chdir(saved.c_str()), 0);
    if (other) std::rethrow_exception(other);
    r.args = args;
    return r;
}

TEST(AudioIn, ListsAudioNamedEntriesInCodePointOrder) {
    TempDir dir;
    // Three of these names must be left out: ".h.wav" is hidden, and "n.txt" and "x.aifc" do not
    // have an accepted extension. Upper or lower case in the extension makes no difference.
    for (auto n : {"b.wav", "B.WAV", "a.Aiff", ".h.wav", "n.txt", "\xFF.flac", "x.aifc", "z.caf", "y.aif"}) dir.touch(n);
    dir.mkdirs("Sub.wav");
    std::vector<std::string> expected;
    // The order agrees with unsigned byte values: "B" (0x42) and "S" (0x53) come before "a"
    // (0x61), and the byte 0xFF, which is not valid UTF-8, comes last. A signed comparison would
    // put it first.
    for (auto n : {"B.WAV", "Sub.wav", "a.Aiff", "b.wav", "y.aif", "z.caf", "\xFF.flac"}) expected.push_back(dir / n);
    EXPECT_EQ(audio_in(dir.path), expected);
    EXPECT_EQ(audio_in(dir.path + "/"), expected);  // joined without a second "/"
    EXPECT_TRUE(audio_in(dir / "missing").empty());
    EXPECT_TRUE(audio_in(dir / "b.wav").empty());
    ::symlink(dir.path.c_str(), (dir / "link").c_str());
    // The link is followed. Just the count is compared, since expected holds paths under the
    // folder itself and not under the link.
    EXPECT_EQ(audio_in(dir / "link").size(), expected.size());
}

TEST(Resolve, ProjectLayouts) {
    struct Case {
        const char* label;
        std::vector<std::string> entries;  // a trailing "/" makes a folder
        // An unset value makes resolve search for or derive the path. The cases below fill these
        // members by position, so a new member in the middle would shift the values after it.
        std::optional<std::string> mix, taps, out;
        std::string project = ".";
        std::string summary;  // expected standard output (empty after a refusal)
        std::string refusal;  // the expected refusal, if any
        std::string want_mix, want_taps, want_out;
    };
    // Paths found by search are expected in absolute form, given ones as typed, and the summary
    // shows both relative to the project. The default output folder is the taps path cut at its
    // last slash, plus "out": "a/b/taps" gives "a/b/out", "a/b/taps/" gives "a/b/taps/out", and
    // the bare "mytaps" gives "out".
    const std::vector<Case> cases = {
        {"taps before stems; one mix file",
         {"taps/A.wav", "taps/B.L.wav", "taps/B.R.wav", "stems/C.wav", "mix/Song.wav"}, {}, {}, {}, ".",
         "mix   mix/Song.wav\ntaps  taps  (3 files)\nout   out\n\n", "", "@/mix/Song.wav", "@/taps", "@/out"},
        {"a taps folder with nothing audio is passed over",
         {"taps/.A.wav", "taps/notes.txt", "Taps/", "stems/x.flac", "master/M.aif"}, {}, {}, {}, ".",
         "mix   master/M.aif\ntaps  stems  (1 files)\nout   out\n\n", "", "@/master/M.aif", "@/stems", "@/out"},
        {"nested candidates: output beside the taps",
         {"media/stems+mix/taps/a.wav", "media/stems+mix/mix/m.wav"}, {}, {}, {}, ".",
         "mix   media/stems+mix/mix/m.wav\ntaps  media/stems+mix/taps  (1 files)\nout   media/stems+mix/out\n\n", "",
         "@/media/stems+mix/mix/m.wav", "@/media/stems+mix/taps", "@/media/stems+mix/out"},
        {"stems+mix candidates", {"stems+mix/taps/a.wav", "stems+mix/mix/m.wav"}, {}, {}, {}, ".",
         "mix   stems+mix/mix/m.wav\ntaps  stems+mix/taps  (1 files)\nout   stems+mix/out\n\n", "",
         "@/stems+mix/mix/m.wav", "@/stems+mix/taps", "@/stems+mix/out"},
        {"capitalised candidates, capital extension, sub-folder named like audio",
         {"Taps/a.WAV", "Taps/dir.wav/", "Mix/m.Flac"}, {}, {}, {}, ".",
         "mix   Mix/m.Flac\ntaps  Taps  (2 files)\nout   out\n\n", "", "@/Mix/m.Flac", "@/Taps", "@/out"},
        {"a sub-folder named like audio is taken as the mix", {"taps/a.wav", "master/Song.wav/"}, {}, {}, {}, ".",
         "mix   master/Song.wav\ntaps  taps  (1 files)\nout   out\n\n", "", "@/master/Song.wav", "@/taps", "@/out"},
        {"two files in mix are refused although master holds one",
         {"taps/a.wav", "mix/b.wav", "mix/B.aif", "master/one.wav"}, {}, {}, {}, ".", "",
         "More than one file in mix:\n  B.aif\n  b.wav\nLeave one, or pass --mix.", "", "", ""},
        {"a mix pair counts as two files", {"taps/a.wav", "media/stems+mix/mix/S.L.wav", "media/stems+mix/mix/S.R.wav"},
         {}, {}, {}, ".", "", "More than one file in media/stems+mix/mix:\n  S.L.wav\n  S.R.wav\nLeave one, or pass --mix.",
         "", "", ""},
        {"hidden mix file is not found", {"taps/a.wav", "mix/.m.wav", "mix/m.mp3"}, {}, {}, {}, ".", "",
         "Could not find the mix. Pass --mix.", "", "", ""},
        {"taps refusal comes first", {"mix/m.wav"}, {}, {}, {}, ".", "", "Could not find a taps folder. Pass --taps.", "",
         "", ""},
        {"empty project", {}, {}, {}, {}, ".", "", "Could not find a taps folder. Pass --taps.", "", "", ""},
        {"given paths are kept; output beside relative taps",
         {"a/b/taps/x.wav", "song.wav"}, "song.wav", "a/b/taps", {}, ".",
         "mix   song.wav\ntaps  a/b/taps  (1 files)\nout   a/b/out\n\n", "", "song.wav", "a/b/taps", "a/b/out"},
        {"taps with a trailing slash", {"a/b/taps/x.wav"}, "s.wav", "a/b/taps/", {}, ".",
         "mix   s.wav\ntaps  a/b/taps  (1 files)\nout   a/b/taps/out\n\n", "", "s.wav", "a/b/taps/", "a/b/taps/out"},
        {"bare taps name: out in the current directory", {"mytaps/x.wav"}, "s.wav", "mytaps", {}, ".",
         "mix   s.wav\ntaps  mytaps  (1 files)\nout   out\n\n", "", "s.wav", "mytaps", "out"},
        {"taps at the root", {}, "/s.wav", "/taps", {}, "/", "mix   s.wav\ntaps  taps  (0 files)\nout   out\n\n", "",
         "/s.wav", "/taps", "/out"},
        {"project is the taps folder", {"x.wav", "y.L.wav", "y.R.wav"}, "@/../m.wav", ".", "o", ".",
         "mix   ../m.wav\ntaps  .  (3 files)\nout   o\n\n", "", "@/../m.wav", ".", "o"},
        {"paths shown relative to a project below the current directory",
         {"proj/taps/x.wav", "other/t/y.wav"}, "proj/mix.wav", "other/t", "proj/../out", "proj",
         "mix   mix.wav\ntaps  ../other/t  (1 files)\nout   ../out\n\n", "", "proj/mix.wav", "other/t", "proj/../out"},
        {"a missing taps folder counts no files", {}, "m.wav", "nowhere", {}, ".",
         "mix   m.wav\ntaps  nowhere  (0 files)\nout   out\n\n", "", "m.wav", "nowhere", "out"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (auto& e : c.entries) {
            if (e.back() == '/')
                dir.mkdirs(e.substr(0, e.size() - 1));
            else
                dir.touch(e);
        }
        // Keeps an unset option apart from a set one, since unset is what starts the search.
        auto given = [&](const std::optional<std::string>& p) {
            return p ? std::optional<std::string>(expand(*p, dir.path)) : std::nullopt;
        };
        Args args;
        args.mix = given(c.mix);
        args.taps = given(c.taps);
        args.out = given(c.out);
        args.project = c.project;
        Resolved r = run_resolve(dir.path, args);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(r.out, c.summary);
        // The want fields of a refused case are empty, and there are no final paths to compare.
        if (!c.refusal.empty()) continue;
        EXPECT_EQ(r.args.mix, expand(c.want_mix, dir.path));
        EXPECT_EQ(r.args.taps, expand(c.want_taps, dir.path));
        EXPECT_EQ(r.args.out, expand(c.want_out, dir.path));
    }
}

TEST(Resolve, ExcerptSuggestionMode) {
    TempDir dir;
    dir.touch("taps/a.wav");
    dir.touch("mix/m.wav");

    // The refusal comes although mix/m.wav exists: in this mode the mix is not searched for.
    Args no_mix;
    no_mix.suggest_excerpt = 30;
    Resolved r = run_resolve(dir.path, no_mix);
    EXPECT_EQ(r.refusal, "--suggest-excerpt needs --mix");

    Args args;
    args.suggest_excerpt = 12.5;
    args.mix = "song.wav";
    // Empty taps text and an unset out both become the absolute project folder. The test does not
    // create song.wav, so resolve accepts a mix that is not there.
    args.taps = "";
    r = run_resolve(dir.path, args);
    EXPECT_EQ(r.refusal, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.args.mix, "song.wav");
    EXPECT_EQ(r.args.taps, dir.path);
    EXPECT_EQ(r.args.out, dir.path);

    args.taps = "t";
    args.out = "o";
    r = run_resolve(dir.path, args);
    EXPECT_EQ(r.args.taps, "t");
    EXPECT_EQ(r.args.out, "o");

    // Zero, negative and not-a-number mean a processing run: the searches apply.
    for (double v : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        // NaN compares false under both "> 0" and "<= 0", so the way the mode check is written
        // decides where it goes. It must land with zero and the negatives.
        Args p;
        p.suggest_excerpt = v;
        r = run_resolve(dir.path, p);
        EXPECT_EQ(r.refusal, "");
        EXPECT_EQ(r.args.mix, dir / "mix/m.wav");
        EXPECT_EQ(r.out, "mix   mix/m.wav\ntaps  taps  (1 files)\nout   out\n\n");
    }
}

TEST(Resolve, FailuresThatEndTheRunUncaught) {
    TempDir dir;
    dir.touch("taps/a.wav");
    // A path given as an empty text cannot be shown relative to the project:
    // the summary lines before it are written whole, its own line not at all.
    struct {
        // The summary is written in the order mix, taps, out, so an empty text leaves the lines
        // before its own: none, one and two in these rows.
        std::optional<std::string> mix, taps, out;
        std::string printed;
    } empty_paths[] = {
        {"", {}, {}, ""},
        {"m.wav", "", {}, "mix   m.wav\n"},
        {"m.wav", {}, "", "mix   m.wav\ntaps  taps  (1 files)\n"},
    };
    for (auto& c : empty_paths) {
        Args args;
        args.mix = c.mix;
        args.taps = c.taps;
        args.out = c.out;
        // run_resolve does not fit here: it rethrows a ValueError, and the captured text is lost
        // with it. EXPECT_THROW holds the exception, so the capture and the directory are still
        // put back.
        std::string saved = current_directory();
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(resolve(args), ValueError);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        ASSERT_EQ(::chdir(saved.c_str()), 0);
    }

    // A candidate folder that exists but cannot be listed.
    if (testing::kSanitizerBuild) GTEST_SKIP() << "descriptor exhaustion blinds the sanitizer's type checks";
    Args args;
    std::string saved = current_directory();
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    {
        // Listing a folder needs a free descriptor. The failure must surface as FileSystemError
        // and not pass for a missing folder, which would end in the refusal that asks for --taps.
        testing::NoFreeDescriptors exhausted;
        EXPECT_THROW(resolve(args), FileSystemError);
    }
    ASSERT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace
}  // namespace varnel
