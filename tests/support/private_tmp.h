// Gives a test binary a temporary directory of its own ($TMPDIR) for the whole
// run, so that counting "varnel-c14-" entries is not disturbed by other
// processes using /tmp. Include it from one source file of the binary.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace varnel::testing {

class PrivateTemporaryDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        char templ[] = "/tmp/varnel-tests-XXXXXX";
        const char* dir = mkdtemp(templ);
        ASSERT_NE(dir, nullptr);
        path_ = dir;
        setenv("TMPDIR", path_.c_str(), 1);
    }
    void TearDown() override {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }

private:
    std::string path_;
};

inline ::testing::Environment* const kPrivateTemporaryDirectory =
    ::testing::AddGlobalTestEnvironment(new PrivateTemporaryDirectory);

}  // namespace varnel::testing
