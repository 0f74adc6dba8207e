// A clean-up signal that arrives while several threads are making scratch
// folders, the scratch arrays inside them and staged files: the process still
// ends by the signal, and nothing any thread made is left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/scratch_array.h"
#include "platform/staged_file.h"
#include "platform/tempdir.h"
#include "support/held_child.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// Each round forks a child whose threads make and drop, over and over, a
// scratch folder with a scratch array in it or a staged file; the signal comes
// once every thread has been round its loop at least once.
TEST(CleanupSignal, NothingLeftWhileThreadsCreate) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGABRT}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("signal " + std::to_string(sig) + ", round " + std::to_string(round));
            testing::TempDir tmp, out;
            const pid_t pid = testing::start_held_child([&](auto ready) {
                const struct rlimit no_core = {0, 0};  // SIGQUIT, SIGXCPU, SIGABRT write no core file
                setrlimit(RLIMIT_CORE, &no_core);
                setenv("TMPDIR", tmp.path.c_str(), 1);
                std::atomic<int> started{0};
                for (int t = 0; t < kThreads; ++t)
                    std::thread([&, t] {
                        const std::string stem = out / ("Stem" + std::to_string(t) + ".wav");
                        for (bool first = true;; first = false) {
                            if (t % 2 == 0) {
                                ScratchDirectory scratch("varnel-c14-");
                                ScratchArray cells(scratch.file("cells.dat"), {2, 64});
                            } else {
                                StagedFile staged(stem);
                            }
                            if (first) started.fetch_add(1);
                        }
                    }).detach();
                while (started.load() < kThreads) std::this_thread::yield();
                ready();
            });
            ASSERT_GT(pid, 0);
            EXPECT_EQ(testing::end_held_child(pid, sig), sig);
            EXPECT_EQ(entries(tmp.path), std::vector<std::string>{});
            EXPECT_EQ(entries(out.path), std::vector<std::string>{});
        }
    }
}

// More live records than a fixed table would hold: many staged files at once,
// many scratch folders, each with many files. A clean-up signal removes them all.
TEST(CleanupSignal, NothingLeftOfManyLiveFilesAndFolders) {
    constexpr int kStaged = 150;
    constexpr int kFolders = 80;
    constexpr int kFilesPerFolder = 24;
    testing::TempDir tmp, out;
    const pid_t pid = testing::start_held_child([&](auto ready) {
        setenv("TMPDIR", tmp.path.c_str(), 1);
        std::vector<std::unique_ptr<StagedFile>> staged;
        for (int i = 0; i < kStaged; ++i)
            staged.push_back(std::make_unique<StagedFile>(out / ("Stem" + std::to_string(i) + ".wav")));
        std::vector<std::unique_ptr<ScratchDirectory>> folders;
        for (int d = 0; d < kFolders; ++d) {
            folders.push_back(std::make_unique<ScratchDirectory>("varnel-c14-"));
            for (int f = 0; f < kFilesPerFolder; ++f)
                std::ofstream(folders.back()->file("cells-" + std::to_string(f) + ".dat")) << "x";
        }
        ready();
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(entries(tmp.path).size(), static_cast<std::size_t>(kFolders));
    EXPECT_EQ(entries(out.path).size(), static_cast<std::size_t>(kStaged));
    EXPECT_EQ(testing::end_held_child(pid, SIGTERM), SIGTERM);
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{});
    EXPECT_EQ(entries(out.path), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel
