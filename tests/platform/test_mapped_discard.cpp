// Giving up the contents of a memory-mapped scratch file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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

}  // namespace
}  // namespace varnel
