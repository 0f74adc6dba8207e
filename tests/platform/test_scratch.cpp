// Scratch directories and the scratch arrays in them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "core/errors.h"
#include "platform/scratch_array.h"
#include "platform/tempdir.h"
#include "support/little_memory.h"
#include "support/process_probes.h"

namespace varnel {
namespace {

using testing::scratch_entries;

TEST(ScratchDirectory, OwnerOnlyAndRemovedWithItsFiles) {
    std::string path;
    {
        // The path is copied out of this block because the checks after it need the name once the
        // destructor has run.
        ScratchDirectory dir("varnel-c14-");
        path = dir.path();
        EXPECT_EQ(path.rfind(system_temp_directory() + "/varnel-c14-", 0), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(live_scratch_directories(), 1);
        // One file is named through file() and the other is made without the object knowing of it.
        // Both must go, since a folder that still holds an entry cannot be removed.
        std::ofstream(dir.file("recorded.dat")) << "x";
        std::ofstream(path + "/unrecorded.dat") << "y";
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(live_scratch_directories(), 0);
    EXPECT_TRUE(scratch_entries().empty());
}

TEST(ScratchArray, ZerosUntilWrittenAndWrittenToItsFile) {
    ScratchDirectory dir("varnel-c14-");
    const std::string path = dir.file("cells.dat");
    {
        ScratchArray f(path, {2, 3, 4});
        ASSERT_EQ(f.size(), 24u);
        // A row is everything under the first dimension, here 3 * 4 = 12 values.
        ASSERT_EQ(f.row_size(), 12u);
        // Filled with -1 so that a read that stored nothing could not pass for zeros.
        std::vector<float> all(24, -1.0f);
        f.read(0, all.size(), all.data());
        for (float v : all) EXPECT_EQ(v, 0.0f);
        const float cell = 1.5f, other = -2.0f;
        // The offset counts values, not bytes: 12 + 8 + 3 = 23, the last of the 24.
        f.write(12 + 2 * 4 + 3, 1, &cell);  // plane 1, row 2, column 3
        f.write(5, 1, &other);
        f.flush();
    }
    // Read with a plain stream once the array is gone, so the values must be in the file itself:
    // 24 floats of 4 bytes, 96 in all, starting at byte 0 with no header.
    std::ifstream in(path, std::ios::binary);
    std::vector<float> back(24);
    in.read(reinterpret_cast<char*>(back.data()), 96);
    ASSERT_EQ(in.gcount(), 96);
    EXPECT_EQ(back[5], -2.0f);
    EXPECT_EQ(back[12 + 2 * 4 + 3], 1.5f);
}

TEST(ScratchArray, OverwritesAnExistingFile) {
    ScratchDirectory dir("varnel-c14-");
    const std::string path = dir.file("again.dat");
    {
        ScratchArray f(path, {1, 8});
        const float seven = 7.0f;
        // Index 3 also lies inside the smaller array made next, so a 7 left over from the old file
        // would show up in its row.
        f.write(3, 1, &seven);
    }
    ScratchArray g(path, {1, 4});
    std::vector<float> row(4, -1.0f);
    g.read_row(0, row.data());
    for (float v : row) EXPECT_EQ(v, 0.0f);
}

TEST(ScratchArray, PlatformMessageWhenItCannotBeCreated) {
    try {
        ScratchArray f("/nonexistent-varnel-dir/x.dat", {1, 4});
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        // The message has to carry both the system's reason and the path that failed.
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("/nonexistent-varnel-dir/x.dat"), std::string::npos);
    }
}

#if defined(__linux__)
// Nothing of a scratch file is mapped: an array far larger than the address
// space the process has left is made, written and read back.
TEST(ScratchArray, TakesNoAddressSpace) {
    if (testing::kSanitizerReservesAddressSpace)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    ScratchDirectory dir("varnel-c14-");
    const std::string path = dir.file("large.dat");
    // The callback returns its outcome as text and turns exceptions into text too, so a failure to
    // create, write or read the array appears in the final comparison.
    const std::string said = testing::in_child_with_little_memory(std::size_t{4} << 20, [&] {
        try {
            // 4 rows of 2^24 floats at 4 bytes each, against the 4 << 20 passed as the limit,
            // which is 64 times smaller.
            ScratchArray f(path, {4, std::int64_t{1} << 24});  // 256 MiB
            const float value = 2.5f;
            float back = 0.0f;
            // The last value sits at the far end of the file, so reaching it takes offsets across
            // the full size while only one float is held in memory.
            f.write(f.size() - 1, 1, &value);
            f.read(f.size() - 1, 1, &back);
            return std::string(back == value ? "read back" : "another value");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(said, "read back");
}
#endif

}  // namespace
}  // namespace varnel
