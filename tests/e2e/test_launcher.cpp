#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/spawn.h"
#include "support/reference.h"
#include "support/temp_dir.h"

using namespace varnel::testing;

namespace {

using varnel::testing::kShippedUsage;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(Launcher, NoArgumentsIsACommandLineError) {
    auto o = spawn(runvale_path(), {});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(kShippedUsage) +
                         "VARNEL Engine: error: the following arguments are required: --mix\n");
}

TEST(Launcher, HelpPrintsTheShippedHelp) {
    auto o = spawn(runvale_path(), {"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind(std::string(kShippedUsage) + "\noptions:\n  -h, --help ", 0), 0u) << o.out;
    EXPECT_TRUE(ends_with(o.out, "  --no-report\n  --progress-json\n")) << o.out;
}

// As installed: started through links (a relative one, as in bin/, to an
// absolute one), the launcher finds the core beside the real executable.
TEST(Launcher, FindsTheCoreThroughLinksToIt) {
    TempDir dir;
    dir.mkdirs("bin");
    dir.mkdirs("lib");
    ASSERT_EQ(::symlink(runvale_path().c_str(), (dir / "lib/runvale").c_str()), 0);
    ASSERT_EQ(::symlink("../lib/runvale", (dir / "bin/runvale").c_str()), 0);
    auto o = spawn(dir / "bin/runvale", {"--help"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(kShippedUsage, 0), 0u) << o.out;
}

TEST(Launcher, ProfileOptionsAreRefused) {
    auto o = spawn(runvale_path(), {"--mix", "m.wav", "--taps", "t", "--out", "o", "--bands", "32"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(kShippedUsage) + "VARNEL Engine: error: unrecognized arguments: --bands 32\n");
}

TEST(Launcher, FullCommandLineErrorsShowTheExecutableName) {
    // Accepted by the shipped line, but the forwarded "-a.wav" reads as an option.
    auto o = spawn(runvale_path(), {"--mix=-a.wav", "--taps", "t", "--out", "o"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("usage: runvale [-h] [--mix MIX] [--taps TAPS]", 0), 0u) << o.err;
    EXPECT_TRUE(ends_with(o.err, "\nrunvale: error: argument --mix: expected one argument\n")) << o.err;
}
