// Gives the test process a temporary directory of its own, so counting
// "varnel-c14-" entries is not disturbed by other processes using /tmp.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

class PrivateTemporaryDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        char templ[] = "/tmp/varnel-render-tests-XXXXXX";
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

const auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateTemporaryDirectory);

}  // namespace
