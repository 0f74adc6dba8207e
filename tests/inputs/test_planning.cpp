// Planning the taps folder and the mix: every layout gives its plan or its exact refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/errors.h"
#include "fixtures.h"
#include "inputs/planning.h"
#include "platform/paths.h"

namespace varnel {
namespace {

using testing::TempDir;

const std::string L = "\u201C";  // opening quote
const std::string R = "\u201D";  // closing quote
// Two byte sequences for the same visible name. Planning must treat them as equal when matching,
// yet show each file as it is spelled on disk.
const std::string kCafeComposed = "Caf\u00E9";
const std::string kCafeDecomposed = "Cafe\u0301";

// One planned input with its files given relative to the planned folder.
struct Planned {
    // The name is compared exactly, including its case. For a pair, the left file comes first in
    // `files`, whatever the order of the folder entries.
    std::string name;
    std::vector<std::string> files;
};

struct FolderCase {
    const char* label;
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    std::vector<Planned> plan;         // expected when `error` is empty
    std::string error;
};

// Fills the temporary folder and returns its path, so a test can create the layout and pass it on
// in one step. Entries may contain sub-folders, as in "a/Song.l.flac".
std::string make_entries(const TempDir& dir, const std::vector<std::string>& entries) {
    for (auto& e : entries) {
        // The slash is cut off before the folder is made. The emptiness check comes first because
        // back() must not be called on an empty string.
        if (!e.empty() && e.back() == '/')
            dir.mkdirs(e.substr(0, e.size() - 1));
        else
            dir.touch(e);
    }
    return dir.path;
}

TEST(PlanStemInputs, FolderLayouts) {
    const std::string keep = ". Keep exactly one .L and one .R file.";
    const std::vector<FolderCase> cases = {
        {"case-insensitive pair", {"Kick.L.wav", "kick.R.wav"}, {{"Kick", {"Kick.L.wav", "kick.R.wav"}}}, ""},
        {"left side names the pair, formats may differ",
         {"Kick.R.wav", "KICK.l.aif"},
         {{"KICK", {"KICK.l.aif", "Kick.R.wav"}}},
         ""},
        {"standalone duplicate", {"Bass.wav", "Bass.aif"}, {},
         L + "Bass.aif" + R + " and " + L + "Bass.wav" + R +
             " would print with the same stem name. Rename one so every source stem has a unique name."},
        {"composed and decomposed", {kCafeComposed + ".wav", kCafeDecomposed + ".wav"}, {},
         L + kCafeComposed + ".wav" + R + " and " + L + kCafeDecomposed + ".wav" + R +
             " would print with the same stem name. Rename one so every source stem has a unique name."},
        {"dotted capital I and its lower-case spelling",
         {"\u0130x.wav", "i\u0307x.flac"}, {},
         L + "i\u0307x.flac" + R + " and " + L + "\u0130x.wav" + R +
             " would print with the same stem name. Rename one so every source stem has a unique name."},
        {"final sigma: a stem ending in sigma matches its lower-case spelling",
         {"\u039F\u0394\u039F\u03A3.wav", "\u03BF\u03B4\u03BF\u03C2.wav"}, {},
         // Keys lower-case the whole file name, where the sigma before ".wav" is not final.
         L + "\u03BF\u03B4\u03BF\u03C2.wav" + R + " and " + L + "\u039F\u0394\u039F\u03A3.wav" + R +
             " would print with the same stem name. Rename one so every source stem has a unique name."},
        {"pair clashes with standalone", {"Kick.wav", "Kick.L.wav", "Kick.R.wav"}, {},
         L + "Kick.L.wav" + R + " and " + L + "Kick.R.wav" + R + " and " + L + "Kick.wav" + R +
             " would all use the logical stem name " + L + "Kick" + R + ". Rename the standalone file or the .L/.R pair."},
        {"missing side found before the clash", {"Kick.wav", "Kick.L.wav"}, {},
         L + "Kick.L.wav" + R + " is missing its matching .R mono file for " + L + "Kick" + R + "."},
        {"right side alone", {"Snare.R.wav"}, {},
         L + "Snare.R.wav" + R + " is missing its matching .L mono file for " + L + "Snare" + R + "."},
        {"left side that is no audio file", {"Snare.R.wav", "Snare.L.mp3"}, {},
         L + "Snare.R.wav" + R + " is missing its matching .L mono file for " + L + "Snare" + R + "."},
        {"duplicate left sides", {"Kick.L.wav", "Kick.L.aif", "Kick.R.wav"}, {},
         L + "Kick.L.aif" + R + " and " + L + "Kick.L.wav" + R + " are duplicate left sides for " + L + "Kick" + R + keep},
        {"duplicate left sides by case: the last left names the pair",
         {"Kick.L.wav", "kick.L.wav", "Kick.R.wav"}, {},
         L + "Kick.L.wav" + R + " and " + L + "kick.L.wav" + R + " are duplicate left sides for " + L + "kick" + R + keep},
        {"duplicate right sides come after duplicate left sides",
         {"Pad.R.wav", "Pad.r.aif", "Pad.L.wav"}, {},
         L + "Pad.r.aif" + R + " and " + L + "Pad.R.wav" + R + " are duplicate right sides for " + L + "Pad" + R + keep},
        {"pair checks before standalone checks", {"a.wav", "A.aif", "Zed.L.wav"}, {},
         L + "Zed.L.wav" + R + " is missing its matching .R mono file for " + L + "Zed" + R + "."},
        // "a-.L.wav" is listed before "a.R.wav" ("-" < "."), but the key "a" comes before "a-".
        {"pair keys checked in code-point order", {"a-.L.wav", "a.R.wav"}, {},
         L + "a.R.wav" + R + " is missing its matching .L mono file for " + L + "a" + R + "."},
        {"plan sorted by name, not by file name", {"a-.wav", "a.wav", "a-b.L.wav", "a-b.R.wav"},
         {{"a", {"a.wav"}}, {"a-", {"a-.wav"}}, {"a-b", {"a-b.L.wav", "a-b.R.wav"}}}, ""},
        {"standalone and pairs interleave by normalized name",
         {"b.wav", "A.wav", "c.L.wav", "c.R.wav"},
         {{"A", {"A.wav"}}, {"b", {"b.wav"}}, {"c", {"c.L.wav", "c.R.wav"}}},
         ""},
        {"ignored names",
         {"Vox.Lead.wav", ".Kick.wav", "._Kick.L.wav", "notes.txt", "Kick.L.mp3", ".hidden.R.wav"},
         {{"Vox.Lead", {"Vox.Lead.wav"}}},
         ""},
        {"mixed-case extensions, names kept as written",
         {"Gtr.WAV", "keys.Flac", "Pad.CAF"},
         {{"Gtr", {"Gtr.WAV"}}, {"keys", {"keys.Flac"}}, {"Pad", {"Pad.CAF"}}},
         ""},
        {"a sub-folder named like audio is planned like a file", {"Sub.wav/", "Kick.wav"},
         {{"Kick", {"Kick.wav"}}, {"Sub", {"Sub.wav"}}}, ""},
        {"bytes that are not UTF-8 keep names apart and as written",
         {"\xFF.wav", "\xFE.wav", "ok.wav"},
         {{"ok", {"ok.wav"}}, {"\xFE", {"\xFE.wav"}}, {"\xFF", {"\xFF.wav"}}},
         ""},
        {"only hidden and non-audio files", {".a.wav", "read.me"}, {}, ""},
        {"empty folder", {}, {}, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each row keeps files of one layout from pairing or clashing with those
        // of another.
        TempDir dir;
        std::string folder = make_entries(dir, c.entries);
        if (!c.error.empty()) {
            try {
                plan_stem_inputs(folder);
                ADD_FAILURE() << "no error";
            } catch (const ValueError& e) {
                // The full text is compared, so a layout refused for a different reason than the
                // intended one fails the test.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        std::vector<StemInput> expected;
        for (auto& p : c.plan) {
            std::vector<std::string> files;
            // Paths are expected as the folder, one slash and the name as spelled on disk.
            // "KICK.l.aif" must come back in that case even though matching ignores case.
            for (auto& f : p.files) files.push_back(folder + "/" + f);
            expected.emplace_back(p.name, files);
        }
        // The vectors are compared as a whole, which covers the order of the plan, the names and
        // the order of files within a pair. An empty folder must give an empty plan, not an error.
        EXPECT_EQ(plan_stem_inputs(folder), expected);
    }
}

TEST(PlanStemInputs, PathsFollowTheFolderAsGiven) {
    TempDir dir;
    dir.touch("taps/Kick.wav");
    // The current directory belongs to the whole process, so it is remembered here and put back
    // once the relative paths have been planned.
    std::string cwd = current_directory();
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    auto relative = plan_stem_inputs("taps");
    auto slashed = plan_stem_inputs("taps/");
    auto dotted = plan_stem_inputs("./taps");
    // Going back comes before the comparisons and before the temporary folder is removed, so later
    // tests don't start in a folder that is gone.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(relative, (std::vector<StemInput>{StemInput("Kick", {"taps/Kick.wav"})}));
    // The trailing slash isn't doubled: "taps/" and "taps" give the same paths, while the leading
    // "./" of the third spelling is kept. Paths are neither made absolute nor tidied up.
    EXPECT_EQ(slashed, (std::vector<StemInput>{StemInput("Kick", {"taps/Kick.wav"})}));
    EXPECT_EQ(dotted, (std::vector<StemInput>{StemInput("Kick", {"./taps/Kick.wav"})}));
}

TEST(PlanStemInputs, UnlistableFolder) {
    TempDir dir;
    dir.touch("file.wav");
    // A missing folder and a path that is a plain file are both errors of the file system, unlike
    // an empty folder, which gives an empty plan.
    EXPECT_THROW(plan_stem_inputs(dir / "missing"), FileSystemError);
    EXPECT_THROW(plan_stem_inputs(dir / "file.wav"), FileSystemError);
    // This folder exists and can normally be listed, so the failure comes from the lack of
    // descriptors. Being declared last, the object is destroyed first, before `dir` cleans up.
    testing::NoFreeDescriptors exhausted;
    EXPECT_THROW(plan_stem_inputs(dir.path), FileSystemError);
}

TEST(PlanMixInput, MixPaths) {
    const std::string keep = ". Keep exactly one .L and one .R file.";
    struct Case {
        const char* label;
        std::vector<std::string> entries;  // in the project folder
        std::string selected;              // relative to the current directory (the project folder)
        std::vector<Planned> plan;         // expected files relative to the project folder, made absolute
        std::string error;
    };
    // The chosen file decides which rule applies. Without an audio extension and a side it is
    // taken as it is, even if it doesn't exist, as "songs/Mix.wav" shows. With a side, its folder
    // is listed and both sides must be found there, the chosen one included: "Gone.L.wav" is not
    // on disk, yet the text speaks of the missing .R file.
    const std::vector<Case> cases = {
        {"single file, folder not listed", {}, "songs/Mix.wav", {{"Mix", {}}}, ""},
        {"hidden single file taken as chosen", {}, ".Mix.wav", {{".Mix", {}}}, ""},
        {"other extension taken as chosen", {}, "Mix.L.mp3", {{"Mix.L", {}}}, ""},
        {"pair from the right side, standalone ignored",
         {"Mix.L.wav", "Mix.R.wav", "Mix.wav"}, "Mix.R.wav", {{"Mix", {"Mix.L.wav", "Mix.R.wav"}}}, ""},
        {"left side names the mix", {"Mix.L.wav", "mix.R.wav"}, "mix.R.wav", {{"Mix", {"Mix.L.wav", "mix.R.wav"}}}, ""},
        {"pair in a sub-folder, spelled with dots",
         {"a/Song.l.flac", "a/Song.r.caf"}, "./a/../a/Song.l.flac", {{"Song", {"a/Song.l.flac", "a/Song.r.caf"}}}, ""},
        {"composed and decomposed sides pair up",
         {kCafeComposed + ".L.wav", kCafeDecomposed + ".R.wav"}, kCafeDecomposed + ".R.wav",
         {{kCafeComposed, {kCafeComposed + ".L.wav", kCafeDecomposed + ".R.wav"}}}, ""},
        {"right side in another folder", {"Mix.L.wav", "other/Mix.R.wav"}, "Mix.L.wav", {},
         L + "Mix.L.wav" + R + " is missing its matching .R mono mix file for " + L + "Mix" + R + "."},
        {"left side missing", {"Mix.R.wav"}, "Mix.R.wav", {},
         L + "Mix.R.wav" + R + " is missing its matching .L mono mix file for " + L + "Mix" + R + "."},
        {"chosen side absent from the listing", {"x.wav"}, "Gone.L.wav", {},
         L + "Gone.L.wav" + R + " is missing its matching .R mono mix file for " + L + "Gone" + R + "."},
        {"no name before the suffix", {".L.wav"}, ".L.wav", {},
         L + ".L.wav" + R + " has no mix name before its .L or .R suffix."},
        {"duplicate left sides", {"Mix.L.wav", "Mix.L.flac", "Mix.R.wav"}, "Mix.L.wav", {},
         L + "Mix.L.flac" + R + " and " + L + "Mix.L.wav" + R + " are duplicate left sides for mix " + L + "Mix" + R + keep},
        {"duplicate right sides", {"Mix.L.wav", "Mix.R.flac", "mix.r.wav"}, "Mix.L.wav", {},
         L + "Mix.R.flac" + R + " and " + L + "mix.r.wav" + R + " are duplicate right sides for mix " + L + "Mix" + R + keep},
        {"hidden sides are skipped", {"Mix.L.wav", "._Mix.R.wav"}, "Mix.L.wav", {},
         L + "Mix.L.wav" + R + " is missing its matching .R mono mix file for " + L + "Mix" + R + "."},
    };

    std::string cwd = current_directory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        make_entries(dir, c.entries);
        // Each row runs from inside its own folder because `selected` is a relative path.
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
        std::string error;
        // Stays empty when planning refuses, which lets the code below tell a refusal from a plan.
        std::optional<StemInput> got;
        try {
            got = plan_mix_input(c.selected);
        } catch (const ValueError& e) {
            error = e.what();
        }
        // The directory is restored before any result is checked, since a failing assertion leaves
        // the test at once, and before this round's folder is removed.
        ASSERT_EQ(::chdir(cwd.c_str()), 0);
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        // The optional is read below, so it has to hold a value by then. The unexpected refusal is
        // printed to explain a failure.
        ASSERT_TRUE(got) << error;
        std::vector<std::string> files;
        // The files of a pair are expected under the folder's full path, although the selection
        // was relative: "./a/../a/Song.l.flac" comes back as the folder followed by
        // "a/Song.l.flac".
        for (auto& f : c.plan[0].files) files.push_back(dir / f);
        if (files.empty()) files.push_back(c.selected);  // a single file is kept as given
        EXPECT_EQ(*got, StemInput(c.plan[0].name, files));
    }
}

TEST(PlanMixInput, SideInAnUnlistableFolder) {
    TempDir dir;
    // The .L suffix is what makes planning list the folder; a name without a side would be
    // accepted here without a look at the disk.
    EXPECT_THROW(plan_mix_input(dir / "missing/Mix.L.wav"), FileSystemError);
    testing::NoFreeDescriptors exhausted;
    // The folder is empty but present. Had it been listed, the answer would be a ValueError about
    // a missing side, so the FileSystemError shows that a failed listing isn't taken for an empty
    // folder.
    EXPECT_THROW(plan_mix_input(dir / "Mix.L.wav"), FileSystemError);
}

}  // namespace
}  // namespace varnel
