// Path texts and folder listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/errors.h"
#include "platform/paths.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

using testing::TempDir;

TEST(Paths, JoinNormaliseAndRelativeForms) {
    EXPECT_EQ(path_join("", "a"), "a");
    EXPECT_EQ(path_join("d/", "a"), "d/a");
    EXPECT_EQ(path_join("d", "a"), "d/a");

    // A ".." at the root stays at the root, while a leading ".." in a relative path is kept
    // because nothing before it can cancel it. A path that cancels out entirely becomes ".", not
    // an empty text.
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

    // From /p/x to /q/taps nothing but the root is shared, so two steps up come before q/taps.
    // Names are compared with case, which makes Taps a sibling of taps.
    struct {
        std::string path, start, rel;
    } rel[] = {{"/p/taps", "/p", "taps"},       {"/p", "/p", "."},           {"/q/taps", "/p/x", "../../q/taps"},
               {"/p/Taps", "/p/taps", "../Taps"}, {"/p/a/./b/", "/p", "a/b"}, {"/", "/p", ".."}};
    for (auto& c : rel) EXPECT_EQ(relative_path(c.path, c.start), c.rel) << c.path << " from " << c.start;
    // An empty path is an error here, although absolute_path takes it as the current directory.
    EXPECT_THROW(relative_path("", "/p"), ValueError);
}

TEST(Paths, ListingReportsKindsAndFailures) {
    TempDir dir;
    dir.touch("f.wav");
    dir.mkdirs("sub.wav");
    ::symlink((dir / "sub.wav").c_str(), (dir / "link").c_str());
    auto entries = list_directory(dir.path);
    // A directory is listed in no promised order, so sorting by name is what makes the indices
    // below valid: f.wav, link, sub.wav.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].is_file && !entries[0].is_dir);                  // f.wav
    // The kind reported for a link is that of its target.
    EXPECT_TRUE(entries[1].is_dir && !entries[1].is_file);                  // link -> folder
    EXPECT_TRUE(entries[2].is_dir && !entries[2].is_file);                  // sub.wav
    EXPECT_TRUE(is_directory(dir / "link") && is_regular_file(dir / "f.wav") && !path_exists(dir / "nope"));

    // Gives the error text, or "(listed)" if nothing was thrown, so that a missing error shows up
    // as a text mismatch.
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
        // Kept in its own block so that the shortage ends before the last listing, which needs a
        // descriptor again.
        testing::NoFreeDescriptors exhausted;
        EXPECT_EQ(message_of(dir.path), "Too many open files: " + dir.path);
    }
    EXPECT_EQ(list_directory(dir.path).size(), 3u);
}

}  // namespace
}  // namespace varnel
