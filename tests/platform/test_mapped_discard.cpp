// Giving up the contents of a memory-mapped scratch file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/mapped_file.h"
#include "platform/tempdir.h"

namespace varnel {
namespace {

TEST(MappedFloatFile, DiscardKeepsTheFileAndItsSize) {
    ScratchDirectory dir("varnel-discard-");
    const std::string path = dir.file("gone.dat");
    MappedFloatFile f(path, {4, 5000});
    for (float& v : f.row(2)) v = 3.0f;
    f.discard();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * 5000 * 4);
    // Where holes can be punched the values are gone; else they stay.
    const float v = f.row(2)[100];
    EXPECT_TRUE(v == 0.0f || v == 3.0f) << v;
}

// Rows copied in and out of the file are the array's own values, seen the
// same through the mapping; giving up one row's pages leaves the values on
// the pages it shares with the rows beside it.
TEST(MappedFloatFile, RowsCopiedInAndOutAndOneRowDiscarded) {
    ScratchDirectory dir("varnel-rows-");
    constexpr std::size_t kRow = 3000;  // 12000 bytes: rows share pages
    MappedFloatFile f(dir.file("rows.dat"), {3, kRow});
    std::vector<float> row(kRow);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t k = 0; k < kRow; ++k) row[k] = static_cast<float>(r * kRow + k) + 0.5f;
        f.write_row(r, row.data());
    }
    EXPECT_EQ(f.row(1)[7], static_cast<float>(kRow + 7) + 0.5f);
    f.row(2)[5] = -1.0f;
    f.read_row(2, row.data());
    EXPECT_EQ(row[5], -1.0f);
    EXPECT_EQ(row[kRow - 1], static_cast<float>(3 * kRow - 1) + 0.5f);

    f.discard_row(1);
    f.read_row(0, row.data());
    for (std::size_t k = 0; k < kRow; ++k) ASSERT_EQ(row[k], static_cast<float>(k) + 0.5f) << k;
    f.read_row(2, row.data());
    EXPECT_EQ(row[5], -1.0f);
    for (std::size_t k = 6; k < kRow; ++k) ASSERT_EQ(row[k], static_cast<float>(2 * kRow + k) + 0.5f) << k;
    // Row 1's first and last values lie on pages shared with rows 0 and 2.
    f.read_row(1, row.data());
    EXPECT_EQ(row[0], static_cast<float>(kRow) + 0.5f);
    EXPECT_EQ(row[kRow - 1], static_cast<float>(2 * kRow - 1) + 0.5f);
}

}  // namespace
}  // namespace varnel
