// Scratch arrays: rows moved in and out of their files, their contents given
// up, and failures that say which file and why.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scratch_array.h"
#include "platform/tempdir.h"
#include "support/in_child.h"

namespace varnel {
namespace {

TEST(ScratchArray, DiscardKeepsTheFileAndItsSize) {
    ScratchDirectory dir("varnel-discard-");
    const std::string path = dir.file("gone.dat");
    ScratchArray f(path, {4, 5000});
    const std::vector<float> threes(5000, 3.0f);
    f.write_row(2, threes.data());
    f.discard();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * 5000 * 4);
    // Where holes can be punched the values are gone; else they stay.
    float v = -1.0f;
    f.read(2 * 5000 + 100, 1, &v);
    EXPECT_TRUE(v == 0.0f || v == 3.0f) << v;
}

// Rows and runs of elements copied in and out of the file are the array's
// own values; giving up one row's pages leaves the values on the pages it
// shares with the rows beside it.
TEST(ScratchArray, RowsCopiedInAndOutAndOneRowDiscarded) {
    ScratchDirectory dir("varnel-rows-");
    constexpr std::size_t kRow = 3000;  // 12000 bytes: rows share pages
    ScratchArray f(dir.file("rows.dat"), {3, kRow});
    std::vector<float> row(kRow);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t k = 0; k < kRow; ++k) row[k] = static_cast<float>(r * kRow + k) + 0.5f;
        f.write_row(r, row.data());
    }
    float one = 0.0f;
    f.read(kRow + 7, 1, &one);
    EXPECT_EQ(one, static_cast<float>(kRow + 7) + 0.5f);
    one = -1.0f;
    f.write(2 * kRow + 5, 1, &one);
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

// Each failure names the file and the reason in words: a file-size limit met
// while the file is made or while a row is written (SIGXFSZ ignored, as a run
// ignores it), and a file that something else shortened.
TEST(ScratchArray, FailuresNameTheFileAndTheReason) {
    constexpr std::size_t kRow = 65536;  // 256 KiB a row, 1 MiB a file
    constexpr rlim_t kLimit = 600 << 10;
    constexpr std::size_t kShortened = 3 * kRow * 4 + 100;
    ScratchDirectory dir("varnel-fail-");
    struct Files {
        std::string made;
        ScratchArray limited, shortened;  // made before the limit
    } files{dir.file("made.dat"), {dir.file("limited.dat"), {4, kRow}}, {dir.file("short.dat"), {4, kRow}}};
    struct Case {
        const char* what;
        void (*act)(Files& files);
        std::string expected;
    } cases[] = {
        {"made past the limit", [](Files& f) { ScratchArray made(f.made, {4, kRow}); },
         "cannot create scratch file '" + files.made + "' of 1048576 bytes: File too large"},
        {"written past the limit",
         [](Files& f) {
             const std::vector<float> row(kRow, 1.0f);
             f.limited.write_row(1, row.data());  // inside the limit
             f.limited.write_row(2, row.data());  // across it: a short write, then none
         },
         "cannot write scratch file '" + files.limited.path() + "': File too large"},
        {"read past a shortened end",
         [](Files& f) {
             if (::truncate(f.shortened.path().c_str(), kShortened) != 0) throw std::runtime_error("not shortened");
             std::vector<float> row(kRow);
             f.shortened.read_row(2, row.data());
             f.shortened.read_row(3, row.data());
         },
         "cannot read scratch file '" + files.shortened.path() + "': end of file at byte " +
             std::to_string(kShortened)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string said = testing::in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {kLimit, kLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                c.act(files);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string("no error");
        });
        EXPECT_EQ(said, c.expected);
    }
}

}  // namespace
}  // namespace varnel
