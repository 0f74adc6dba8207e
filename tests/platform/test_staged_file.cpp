// Writing a file under a temporary name and renaming it into place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/staged_file.h"
#include "support/held_child.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("varnel-staged-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string p(const std::string& name) const { return (dir / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

    fs::path dir;
};

// Until the commit the final name keeps what it had; the file being written
// has a hidden name that is no audio file's. A link at the final name is
// replaced by the file, and what it pointed to stays as it was.
TEST_F(StagedFileTest, CommitRenamesOverTheFinalNameAndReplacesALink) {
    std::ofstream(p("notes.txt")) << "notes";
    fs::create_symlink("notes.txt", dir / "Bass.wav");
    {
        StagedFile staged(p("Bass.wav"));
        const std::string temp = fs::path(staged.temporary_path()).filename().string();
        EXPECT_EQ(temp.front(), '.');
        EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
        EXPECT_EQ(fs::path(staged.temporary_path()).parent_path(), dir);
        put(staged.fd(), "stem");
        EXPECT_EQ(read(p("Bass.wav")), "notes");
        staged.commit();
    }
    EXPECT_FALSE(fs::is_symlink(dir / "Bass.wav"));
    EXPECT_EQ(read(p("Bass.wav")), "stem");
    EXPECT_EQ(read(p("notes.txt")), "notes");
    EXPECT_EQ(names(), (std::vector<std::string>{"Bass.wav", "notes.txt"}));
}

// Without a commit (a failure while writing), the temporary file goes and the
// final name keeps the old file.
TEST_F(StagedFileTest, WithoutACommitTheOldFileStays) {
    std::ofstream(p("Bass.wav")) << "old";
    try {
        StagedFile staged(p("Bass.wav"));
        put(staged.fd(), "cut sh");
        throw FileSystemError("disk full");
    } catch (const FileSystemError&) {
    }
    EXPECT_EQ(read(p("Bass.wav")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"Bass.wav"});
}

TEST_F(StagedFileTest, FailuresNameTheFinalPathAndLeaveNoTemporaryFile) {
    try {
        StagedFile staged(p("missing/Bass.wav"));
        ADD_FAILURE() << "created";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + p("missing/Bass.wav") + ": No such file or directory");
    }
    // A folder in the way of the rename.
    fs::create_directories(dir / "Bass.wav" / "inside");
    StagedFile staged(p("Bass.wav"));
    try {
        staged.commit();
        ADD_FAILURE() << "renamed";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot write " + p("Bass.wav") + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(names(), std::vector<std::string>{"Bass.wav"});
}

// A clean-up signal while the file is written removes the temporary file
// before the process ends the way the signal ends it.
TEST_F(StagedFileTest, CleanUpSignalRemovesTheTemporaryFile) {
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        const pid_t pid = testing::start_held_child([&](auto ready) {
            StagedFile staged(p("Bass.wav"));
            ready();
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(names().size(), 1u);
        EXPECT_EQ(testing::end_held_child(pid, sig), sig);
        EXPECT_EQ(names(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace varnel
