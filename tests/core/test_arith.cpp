// Integer division and rounding the way the engine's formulas mean them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/arith.h"

namespace varnel {
namespace {

// For these positive divisors a = floor * b + mod, with mod from 0 to b - 1: -7 / 2 gives -4 and
// 1, where C++ division gives -3 and -1. The largest int64_t would overflow in a ceiling computed
// as (a + b - 1) / b, and -9007199254740993 has no exact double.
TEST(Arith, FloorAndCeilingDivisionForBothSigns) {
    struct Case {
        int64_t a, b, floor, mod, ceil;
    } cases[] = {
        {7, 2, 3, 1, 4},
        {8, 2, 4, 0, 4},
        {-7, 2, -4, 1, -3},
        {-8, 2, -4, 0, -4},
        {0, 5, 0, 0, 0},
        {1, 3, 0, 1, 1},
        {-1, 256, -1, 255, 0},
        {-256, 256, -1, 0, -1},
        {-65537, 256, -257, 255, -256},
        {std::numeric_limits<int64_t>::max(), 2, std::numeric_limits<int64_t>::max() / 2, 1,
         std::numeric_limits<int64_t>::max() / 2 + 1},
        {-9007199254740993, 256, -35184372088833, 255, -35184372088832},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
        EXPECT_EQ(floor_div(c.a, c.b), c.floor);
        EXPECT_EQ(floor_mod(c.a, c.b), c.mod);
        EXPECT_EQ(ceil_div(c.a, c.b), c.ceil);
    }
}

// 0.49999999999999994 + 0.5 rounds to 1.0, so adding a half and flooring would fail here.
TEST(Arith, RoundingHalvesToEven) {
    struct Case {
        double x, rounded;
    } cases[] = {
        {0.5, 0.0},   {1.5, 2.0},  {2.5, 2.0},   {3.5, 4.0}, {-2.5, -2.0},
        {-3.5, -4.0}, {2.4, 2.0},  {2.6, 3.0},   {0.49999999999999994, 0.0},
        {2.5000000000000004, 3.0}, {4503599627370497.0, 4503599627370497.0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x), c.rounded) << c.x;
    // 0.0 == -0.0 holds, so only the sign bit shows that the sign survives.
    EXPECT_TRUE(std::signbit(round_half_even(-0.5)));
}

// sum + error stands for a + b without loss: 1e16 + 1 rounds to 1e16 and leaves 1. The pair 1e-17,
// 1.0 rules out the shorter method that needs the larger operand first.
TEST(Arith, ErrorFreeAdditionKeepsWhatRoundingDrops) {
    struct Case {
        double a, b, sum, error;
    } cases[] = {
        {3.0, 4.0, 7.0, 0.0},
        {1e16, 1.0, 1e16, 1.0},
        {1.0, 1e-17, 1.0, 1e-17},
        {1e-17, 1.0, 1.0, 1e-17},
        {0.1, 0.2, 0.30000000000000004, -2.7755575615628914e-17},
        {1.0, -1.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        double s = 0.0, e = 0.0;
        two_sum(c.a, c.b, s, e);
        EXPECT_EQ(s, c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(e, c.error) << c.a << " + " << c.b;
    }
}

}  // namespace
}  // namespace varnel
