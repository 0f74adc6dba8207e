// A test fixture with a fresh scratch folder per test, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace varnel::testing {

// Builds a folder path from the process id and the running test's name, so concurrent test
// processes stay apart, and p() resolves names inside it.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("varnel-e2e-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A reused process id, or a same-named test in another suite, gives the same path, so
        // leftovers go first.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string p(const std::string& relative) const { return (dir / relative).string(); }
    std::filesystem::path dir;
};

}  // namespace varnel::testing
