// Scratch directories and memory-mapped scratch files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/errors.h"
#include "fixtures.h"
#include "platform/mapped_file.h"
#include "platform/tempdir.h"

namespace varnel {
namespace {

using testing::scratch_entries;

TEST(ScratchDirectory, OwnerOnlyAndRemovedWithItsFiles) {
    // Declared outside the block so that the name outlives the directory object, and the checks
    // after the block can look for what its destructor left.
    std::string path;
    {
        ScratchDirectory dir("varnel-c14-");
        path = dir.path();
        // With a start position of 0, rfind can match only at the front, so 0 means the prefix is
        // there and npos that it is not.
        EXPECT_EQ(path.rfind(system_temp_directory() + "/varnel-c14-", 0), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(live_scratch_directories(), 1);
        std::ofstream(dir.file("recorded.dat")) << "x";
        // Written by plain path without going through file(), so the removal has to cover files
        // the object never handed out.
        std::ofstream(path + "/unrecorded.dat") << "y";
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(live_scratch_directories(), 0);
    EXPECT_TRUE(scratch_entries().empty());
}

TEST(MappedFloatFile, ZerosUntilWrittenAndFlushedToItsFile) {
    ScratchDirectory dir("varnel-c14-");
    const std::string path = dir.file("cells.dat");
    {
        MappedFloatFile f(path, {2, 3, 4});
        ASSERT_EQ(f.size(), 24u);
        for (std::size_t k = 0; k < f.size(); ++k) EXPECT_EQ(f.data()[k], 0.0f);
        MatrixView<float> plane = f.plane(1);
        ASSERT_EQ(plane.rows, 3u);
        ASSERT_EQ(plane.cols, 4u);
        // Flat cell 1 * 12 + 2 * 4 + 3 = 23, the last of the 24.
        plane(2, 3) = 1.5f;
        // Index 5 lies past the four columns: a row here runs over the dimensions after the first,
        // 3 * 4 values, and this is flat cell 5.
        f.row(0)[5] = -2.0f;
        f.flush();
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<float> back(24);
    in.read(reinterpret_cast<char*>(back.data()), 96);
    ASSERT_EQ(in.gcount(), 96);
    EXPECT_EQ(back[5], -2.0f);
    EXPECT_EQ(back[12 + 2 * 4 + 3], 1.5f);
}

TEST(MappedFloatFile, OverwritesAnExistingFile) {
    ScratchDirectory dir("varnel-c14-");
    const std::string path = dir.file("again.dat");
    {
        MappedFloatFile f(path, {1, 8});
        f.row(0)[3] = 7.0f;
    }
    // Cell 3 held 7 in the longer file and lies within these four, so old contents kept on
    // reopening would show.
    MappedFloatFile g(path, {1, 4});
    for (float v : g.row(0)) EXPECT_EQ(v, 0.0f);
}

TEST(MappedFloatFile, PlatformMessageWhenItCannotBeCreated) {
    try {
        MappedFloatFile f("/nonexistent-varnel-dir/x.dat", {1, 4});
        // Reached only when the constructor returns; an exception of another type passes the
        // handler and fails the test as well.
        FAIL() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("/nonexistent-varnel-dir/x.dat"), std::string::npos);
    }
}

}  // namespace
}  // namespace varnel
