#include <gtest/gtest.h>

#include "support/spawn.h"

using namespace varnel::testing;

TEST(Launcher, LoadsTheCoreAndRunsTheShippedEntry) {
    auto o = spawn(runvale_path(), {"--mix", "m.wav", "--taps", "t", "--out", "o"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "processing is not built yet\n");
}
