/*
 * Fixed tables of doubles and strings go through the number formatters and the padding helpers,
 * and each result is compared with an exact text. One table row holds four renderings of the same
 * value, so a change in one formatter can be read against the others. The tests share no state and
 * can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/format.h"

using namespace varnel;

TEST(Format, NumberTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double x; const char* real; const char* general; const char* fixed1; const char* signed1; };
    // 0.25 is exact in binary and lies halfway between 0.2 and 0.3, so one decimal goes to the
    // even digit, 0.2. The general form keeps six significant digits: 1234567 becomes 1.23457e+06,
    // and 9999999999999998 rounds up to 1e+16.
    const Case cases[] = {
        {30.0, "30.0", "30", "30.0", "+30.0"},
        {12.5, "12.5", "12.5", "12.5", "+12.5"},
        {0.0001, "0.0001", "0.0001", "0.0", "+0.0"},
        {0.00001, "1e-05", "1e-05", "0.0", "+0.0"},
        {2.5e-07, "2.5e-07", "2.5e-07", "0.0", "+0.0"},
        {1e16, "1e+16", "1e+16", "10000000000000000.0", "+10000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0", "1e+16", "9999999999999998.0", "+9999999999999998.0"},
        {1234567.0, "1234567.0", "1.23457e+06", "1234567.0", "+1234567.0"},
        {-0.5, "-0.5", "-0.5", "-0.5", "-0.5"},
        {0.0, "0.0", "0", "0.0", "+0.0"},
        {-0.04, "-0.04", "-0.04", "-0.0", "-0.0"},
        {0.25, "0.25", "0.25", "0.2", "+0.2"},
        {0.1 + 0.2, "0.30000000000000004", "0.3", "0.3", "+0.3"},
        {120.0, "120.0", "120", "120.0", "+120.0"},
        {inf, "inf", "inf", "inf", "+inf"},
        {-inf, "-inf", "-inf", "-inf", "-inf"},
        {nan, "nan", "nan", "nan", "+nan"},
        {std::copysign(nan, -1.0), "nan", "nan", "nan", "+nan"},  // NaN texts carry no sign
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_real(c.x), c.real) << c.real;
        EXPECT_EQ(format_general(c.x), c.general) << c.real;
        EXPECT_EQ(format_fixed(c.x, 1), c.fixed1) << c.real;
        EXPECT_EQ(format_signed1(c.x), c.signed1) << c.real;
    }
    EXPECT_EQ(format_fixed(2.675, 2), "2.67");  // correctly rounded from the binary value
}

TEST(Format, FieldWidthsCountCodePoints) {
    // "Café" is five bytes but four code points, so width 6 adds two spaces; counting bytes would
    // add one.
    EXPECT_EQ(pad_right("Café", 6), "Café  ");
    EXPECT_EQ(pad_left("é", 3), "  é");
    // A text wider than its field comes back whole, not cut.
    EXPECT_EQ(pad_right("abcdefgh", 4), "abcdefgh");
    // Well-formed sequences are one code point; every byte of a malformed one counts alone.
    const std::pair<const char*, std::size_t> counts[] = {
        {"\xF0\x9F\x8E\xB8x", 2},  {"\xE2\x80\x94", 1}, {"\xC3\xA9", 1},   {"\xE2\x80", 2},
        {"\xF8\x80\x80", 3},       {"\xFF\x80\x80", 3}, {"\xE0\x80\x80", 3}, {"\xED\xA0\x80", 3},
        {"\xF0\x80\x80\x80", 4},   {"\xF4\x90\x80\x80", 4}, {"\xC0\x80", 2},
    };
    for (const auto& [text, n] : counts) EXPECT_EQ(code_points(text), n) << text;
}
