// The audio naming rules, built on the Unicode and path texts of the platform.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.h"
#include "inputs/naming.h"

namespace varnel {
namespace {

// The same visible word in two spellings: one code point for the accented letter, or a plain "e"
// followed by a combining accent. As bytes they differ, so they match only after normalisation.
const std::string kCafeComposed = "Caf\u00E9";
const std::string kCafeDecomposed = "Cafe\u0301";

TEST(Naming, StemAndExtension) {
    // The split falls at the last dot, but leading dots never start an extension: "..wav" has
    // none, while ".h.wav" splits into ".h" and ".wav". The extension keeps its case, and
    // is_audio_extension ignores it.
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
    // Only the part right before an audio extension counts, and only in the file name:
    // "Vox.l.r.wav" gives "Vox.l" with side r, "dir.L/Kick.wav" gives nothing. The side is
    // lower-cased; the name stays as written.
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
    // Names are composed and lower-cased, so both spellings and both cases meet in one form.
    EXPECT_EQ(_normalized_stem_name(kCafeDecomposed), "caf\u00E9");
    EXPECT_EQ(_normalized_stem_name("CAF\u00C9"), "caf\u00E9");
    EXPECT_EQ(_audio_filename_sort_key(kCafeDecomposed + ".wav"), _audio_filename_sort_key(kCafeComposed + ".wav"));

    // Names that differ just in case still have a fixed order: "Kick.wav" comes before "kick.wav"
    // although it was given last.
    std::vector<std::string> names{"kick.wav", "Bass.wav", "Kick.wav"};
    sort_by_filename_key(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Bass.wav", "Kick.wav", "kick.wav"}));

    // Equal keys keep their given order; the names are written as given.
    EXPECT_EQ(_quoted_files({"x/" + kCafeDecomposed + ".wav", "y/" + kCafeComposed + ".wav"}),
              "\u201C" + kCafeDecomposed + ".wav\u201D and \u201C" + kCafeComposed + ".wav\u201D");
    // Sorting uses the file name without its folder; by full path "dir/b.wav" would still follow
    // "a.wav", but the quoted text drops "dir/".
    EXPECT_EQ(_quoted_files({"dir/b.wav", "a.wav"}), "\u201Ca.wav\u201D and \u201Cb.wav\u201D");
    EXPECT_EQ(_quoted_files({"c.wav", "b.wav", "a.wav"}), "\u201Ca.wav\u201D and \u201Cb.wav\u201D and \u201Cc.wav\u201D");
    EXPECT_EQ(_quoted_files({"/only/one.wav"}), "\u201Cone.wav\u201D");
    EXPECT_EQ(_quoted_files({}), "");
}

}  // namespace
}  // namespace varnel
