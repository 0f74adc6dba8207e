#include <cstdint>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace varnel {
namespace {

// The figure is in bytes (not pages) and follows memory the process touches.
TEST(ResidentBytes, GrowsWithTouchedMemory) {
    const int64_t before = resident_bytes();
    ASSERT_GT(before, 0);
    constexpr std::size_t kTouched = 64u << 20;
    auto block = std::make_unique<unsigned char[]>(kTouched);
    std::memset(block.get(), 1, kTouched);
    // Its address stored where the compiler cannot follow and read back from
    // there, the block and its writes cannot be optimised away.
    static unsigned char* volatile escaped;
    escaped = block.get();
    const int64_t after = resident_bytes();
    EXPECT_GE(after - before, static_cast<int64_t>(kTouched / 2));
    EXPECT_EQ(escaped[kTouched - 1], 1);
}

}  // namespace
}  // namespace varnel
