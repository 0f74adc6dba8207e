// Loading the engine core sets it up and does nothing else.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// Loads the engine core with dlopen and compares the process before and after: its thread count,
// its captured output and the contents of its working folder. Each thread has one entry in
// /proc/self/task, so the count skips "." and ".."; it is 0 when that folder cannot be opened.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(CoreLoad, LoadingStartsNoThreadAndWritesNothing) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("varnel-load-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path saved = fs::current_path();
    // A file that the load creates by relative path lands here, where the emptiness check finds
    // it.
    fs::current_path(dir);
    const int threads = thread_count();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    void* core = dlopen(VARNEL_BIN_DIR "/_varnel_engine_core.so", RTLD_NOW | RTLD_LOCAL);
    // Both captures end before the first assertion, which may return early and would leave the
    // streams redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(core, nullptr) << dlerror();
    EXPECT_NE(dlsym(core, "shipping_main"), nullptr);
    EXPECT_NE(dlsym(core, "engine_main"), nullptr);
    EXPECT_EQ(dlsym(core, "_ZN6varnel4mainESt8optionalISt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS7_EEE"), nullptr)
        << "only the C entry points are exported";
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(thread_count(), threads);
    EXPECT_TRUE(fs::is_empty(dir));
    // Step out first, so the process is not left in a deleted working folder.
    fs::current_path(saved);
    fs::remove_all(dir);
}

}  // namespace
