// Unicode texts: the UTF-8 decoder and the widths built on it, normalisation,
// lower-casing and code-point order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/quoting.h"
#include "platform/unicode.h"
#include "platform/word_wrap.h"

namespace varnel {
namespace {

const std::string kCafeComposed = "Caf\u00E9";
const std::string kCafeDecomposed = "Cafe\u0301";

TEST(Unicode, NormalisesAndLowerCases) {
    struct Case {
        std::string in, nfc, lower;
    } cases[] = {
        {kCafeDecomposed, kCafeComposed, "cafe\u0301"},
        {"CAF\u00C9", "CAF\u00C9", "caf\u00E9"},
        // Multi-character mapping: capital I with dot above.
        {"\u0130stanbul", "\u0130stanbul", "i\u0307stanbul"},
        // Final sigma at the end of a word, ordinary sigma inside it.
        {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
        {"\u03A3\u0391 \u0391\u03A3", "\u03A3\u0391 \u0391\u03A3", "\u03C3\u03B1 \u03B1\u03C2"},
        // "." is case-ignorable, so a sigma before ".wav" is followed by letters: not final.
        {"\u0391\u03A3.wav", "\u0391\u03A3.wav", "\u03B1\u03C3.wav"},
        // Lower-casing, not folding.
        {"STRA\u00DFE", "STRA\u00DFE", "stra\u00DFe"},
        // Invalid UTF-8 bytes pass through untouched; the valid runs around them are still handled.
        {"A\xFF" "B\xC3", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
        {"E\u0301\x80Z", "\u00C9\x80Z", "e\u0301\x80z"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(nfc(c.in), c.nfc) << c.in;
        EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
    }
    EXPECT_TRUE(is_valid_utf8(kCafeComposed));
    EXPECT_FALSE(is_valid_utf8("a\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(Unicode, CodePointOrder) {
    EXPECT_LT(compare_code_points("B", "a"), 0);
    EXPECT_LT(compare_code_points("ab", "abc"), 0);
    EXPECT_LT(compare_code_points("z", "\u00E9"), 0);         // U+007A before U+00E9
    EXPECT_LT(compare_code_points("\uFFFD", "\U0001F600"), 0);  // BMP before supplementary
    EXPECT_EQ(compare_code_points("x", "x"), 0);
}

// The decoder is the one source of widths: a field padded for printing and a
// line of wrapped help count every text alike, and each byte of a malformed
// sequence is one column in both.
TEST(Unicode, WidthsAgreeOnMalformedUtf8) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t columns;
    } cases[] = {
        {"ascii", "ab", 2},
        {"two-byte", "\xC3\xA9", 1},
        {"three-byte", "\xE2\x80\x94", 1},
        {"four-byte", "\xF0\x9F\x8E\xB8", 1},
        {"overlong three-byte", "\xE0\x80\x80", 3},
        {"encoded surrogate", "\xED\xA0\x80", 3},
        {"overlong two-byte", "\xC0\x80", 2},
        {"overlong four-byte", "\xF0\x80\x80\x80", 4},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 4},
        {"cut short", "\xE2\x80", 2},
        {"stray continuation", "\x80", 1},
        {"never a lead byte", "\xFF", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_utf8(c.bytes).size(), c.columns);
        EXPECT_EQ(code_points(c.bytes), c.columns);
        EXPECT_EQ(pad_right(c.bytes, c.columns + 2), c.bytes + "  ");
        EXPECT_EQ(pad_left(c.bytes, c.columns + 1), " " + c.bytes);
        // Two words fill a line of exactly their width and a space, and no narrower one.
        const std::string two = c.bytes + " " + c.bytes;
        EXPECT_EQ(wrap_words(two, 2 * c.columns + 1), std::vector<std::string>{two});
        EXPECT_EQ(wrap_words(two, 2 * c.columns), (std::vector<std::string>{c.bytes, c.bytes}));
    }
    // A malformed sequence is quoted byte by byte, not read as the code point it spells.
    EXPECT_EQ(quote_for_message("\xE0\x80\x80"), "'\\udce0\\udc80\\udc80'");
    EXPECT_EQ(quote_for_message("\xED\xA0\x80"), "'\\udced\\udca0\\udc80'");
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace varnel
