// Text rules: Unicode normalisation and lower-casing, path texts, and the
// audio naming rules built on them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.h"
#include "fixtures.h"
#include "inputs/naming.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace varnel {
namespace {

using testing::TempDir;

const std::string kCafeComposed = "Caf\u00E9";
const std::string kCafeDecomposed = "Cafe\u0301";

TEST(Unicode, NormalisesAndLowerCases) {
    struct Case {
        std::string in, nfc, lower;
    } cases[] = {
        {kCafeDecomposed, kCafeComposed, "cafe\u0301"},
        {"CAF\u00C9", "CAF\u00C9", "caf\u00E9"},
        // Multi-character mapping: capital I with dot above.
        {"\u0130stanbul", "\u0130stanbul", "i\u0307stanbul"},
        // Final sigma at the end of a word, ordinary sigma inside it.
        {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
        {"\u03A3\u0391 \u0391\u03A3", "\u03A3\u0391 \u0391\u03A3", "\u03C3\u03B1 \u03B1\u03C2"},
        // "." is case-ignorable, so a sigma before ".wav" is followed by letters: not final.
        {"\u0391\u03A3.wav", "\u0391\u03A3.wav", "\u03B1\u03C3.wav"},
        // Lower-casing, not folding.
        {"STRA\u00DFE", "STRA\u00DFE", "stra\u00DFe"},
        // Invalid UTF-8 bytes pass through untouched; the valid runs around them are still handled.
        {"A\xFF" "B\xC3", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
        {"E\u0301\x80Z", "\u00C9\x80Z", "e\u0301\x80z"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(nfc(c.in), c.nfc) << c.in;
        EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
    }
    EXPECT_TRUE(is_valid_utf8(kCafeComposed));
    EXPECT_FALSE(is_valid_utf8("a\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(Unicode, CodePointOrder) {
    EXPECT_LT(compare_code_points("B", "a"), 0);
    EXPECT_LT(compare_code_points("ab", "abc"), 0);
    EXPECT_LT(compare_code_points("z", "\u00E9"), 0);         // U+007A before U+00E9
    EXPECT_LT(compare_code_points("\uFFFD", "\U0001F600"), 0);  // BMP before supplementary
    EXPECT_EQ(compare_code_points("x", "x"), 0);
}

TEST(Paths, JoinNormaliseAndRelativeForms) {
    EXPECT_EQ(path_join("", "a"), "a");
    EXPECT_EQ(path_join("d/", "a"), "d/a");
    EXPECT_EQ(path_join("d", "a"), "d/a");

    struct {
        std::string in, out;
    } norm[] = {{"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"}, {"/../a", "/a"},
                {"//a//b", "/a/b"},       {"/", "/"},                {"a/..", "."},  {"../x/./y", "../x/y"}};
    for (auto& c : norm) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;

    std::string cwd = current_directory();
    EXPECT_EQ(absolute_path("x/../y"), normalize_path(cwd + "/y"));
    EXPECT_EQ(absolute_path(""), normalize_path(cwd));
    EXPECT_EQ(parent_of_absolute("/a/b"), "/a");
    EXPECT_EQ(parent_of_absolute("/a"), "/");

    struct {
        std::string path, start, rel;
    } rel[] = {{"/p/taps", "/p", "taps"},       {"/p", "/p", "."},           {"/q/taps", "/p/x", "../../q/taps"},
               {"/p/Taps", "/p/taps", "../Taps"}, {"/p/a/./b/", "/p", "a/b"}, {"/", "/p", ".."}};
    for (auto& c : rel) EXPECT_EQ(relative_path(c.path, c.start), c.rel) << c.path << " from " << c.start;
    EXPECT_THROW(relative_path("", "/p"), ValueError);
}

TEST(Paths, ListingReportsKindsAndFailures) {
    TempDir dir;
    dir.touch("f.wav");
    dir.mkdirs("sub.wav");
    ::symlink((dir / "sub.wav").c_str(), (dir / "link").c_str());
    auto entries = list_directory(dir.path());
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].is_file && !entries[0].is_dir);                  // f.wav
    EXPECT_TRUE(entries[1].is_dir && !entries[1].is_file);                  // link -> folder
    EXPECT_TRUE(entries[2].is_dir && !entries[2].is_file);                  // sub.wav
    EXPECT_TRUE(is_directory(dir / "link") && is_regular_file(dir / "f.wav") && !path_exists(dir / "nope"));

    auto message_of = [](const std::string& p) {
        try {
            list_directory(p);
        } catch (const FileSystemError& e) {
            return std::string(e.what());
        }
        return std::string("(listed)");
    };
    EXPECT_EQ(message_of(dir / "nope"), "No such file or directory: " + (dir / "nope"));
    EXPECT_EQ(message_of(dir / "f.wav"), "Not a directory: " + (dir / "f.wav"));
    {
        testing::NoFreeDescriptors exhausted;
        EXPECT_EQ(message_of(dir.path()), "Too many open files: " + dir.path());
    }
    EXPECT_EQ(list_directory(dir.path()).size(), 3u);
}

TEST(Naming, StemAndExtension) {
    struct {
        std::string base, stem, ext;
        bool audio;
    } cases[] = {
        {"Kick.L.wav", "Kick.L", ".wav", true}, {"a.", "a", ".", false},      {".wav", ".wav", "", false},
        {"..wav", "..wav", "", false},          {"x.WAV", "x", ".WAV", true}, {"x.Flac", "x", ".Flac", true},
        {"x.Aiff", "x", ".Aiff", true},         {"x.caf", "x", ".caf", true}, {"x.aif", "x", ".aif", true},
        {"x.wave", "x", ".wave", false},        {"x.aifc", "x", ".aifc", false}, {"x.mp3", "x", ".mp3", false},
        {"noext", "noext", "", false},          {"...", "...", "", false},    {".h.wav", ".h", ".wav", true},
    };
    for (auto& c : cases) {
        auto [stem, ext] = split_extension(c.base);
        EXPECT_EQ(stem, c.stem) << c.base;
        EXPECT_EQ(ext, c.ext) << c.base;
        EXPECT_EQ(is_audio_extension(ext), c.audio) << c.base;
    }
}

TEST(Naming, TerminalSide) {
    using Side = std::optional<std::pair<std::string, char>>;
    struct {
        std::string path;
        Side side;
    } cases[] = {
        {"Kick.L.wav", std::pair<std::string, char>{"Kick", 'l'}},
        {"/takes/Bass.r.AIFF", std::pair<std::string, char>{"Bass", 'r'}},
        {".R.caf", std::pair<std::string, char>{"", 'r'}},
        {"Vox.l.r.wav", std::pair<std::string, char>{"Vox.l", 'r'}},
        {kCafeDecomposed + ".L.flac", std::pair<std::string, char>{kCafeDecomposed, 'l'}},
        {"Kick.L.mp3", std::nullopt},
        {"Kick.L", std::nullopt},
        {"Kick.wav", std::nullopt},
        {"Kick.Left.wav", std::nullopt},
        {"KickL.wav", std::nullopt},
        {"Kick L.wav", std::nullopt},
        {"Vox.Lead.wav", std::nullopt},
        {"dir.L/Kick.wav", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(_terminal_side(c.path), c.side) << c.path;
}

TEST(Naming, NormalisedNamesKeysAndQuoting) {
    EXPECT_EQ(_normalized_stem_name(kCafeDecomposed), "caf\u00E9");
    EXPECT_EQ(_normalized_stem_name("CAF\u00C9"), "caf\u00E9");
    EXPECT_EQ(_audio_filename_sort_key(kCafeDecomposed + ".wav"), _audio_filename_sort_key(kCafeComposed + ".wav"));

    std::vector<std::string> names{"kick.wav", "Bass.wav", "Kick.wav"};
    sort_by_filename_key(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Bass.wav", "Kick.wav", "kick.wav"}));

    // Equal keys keep their given order; the names are written as given.
    EXPECT_EQ(_quoted_files({"x/" + kCafeDecomposed + ".wav", "y/" + kCafeComposed + ".wav"}),
              "\u201C" + kCafeDecomposed + ".wav\u201D and \u201C" + kCafeComposed + ".wav\u201D");
    EXPECT_EQ(_quoted_files({"dir/b.wav", "a.wav"}), "\u201Ca.wav\u201D and \u201Cb.wav\u201D");
    EXPECT_EQ(_quoted_files({"c.wav", "b.wav", "a.wav"}), "\u201Ca.wav\u201D and \u201Cb.wav\u201D and \u201Cc.wav\u201D");
    EXPECT_EQ(_quoted_files({"/only/one.wav"}), "\u201Cone.wav\u201D");
    EXPECT_EQ(_quoted_files({}), "");
}

}  // namespace
}  // namespace varnel
