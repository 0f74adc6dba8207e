/*
 * Reads text as a double or a 64-bit integer and returns nullopt when it is not wholly a number.
 * Both parsers strip blanks, take an optional sign and gather digits through scan_digits. The real
 * parser rebuilds a plain text for strtod, while the whole-number parser adds up the digits itself
 * and clamps at the limits. looks_like_negative_number stands apart: it tests the raw argument and
 * accepts no blanks, underscores or exponent.
 */
#include "platform/number_parsing.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "platform/unicode.h"

namespace varnel {

namespace {

bool is_unicode_space(long cp) {
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes blanks (Unicode white space) at both ends.
std::string_view strip_blanks(std::string_view s) {
    const auto u = decode_utf8(s);
    std::size_t a = 0, b = u.size();
    while (a < b && is_unicode_space(u[a].cp)) ++a;
    while (b > a && is_unicode_space(u[b - 1].cp)) --b;
    // With nothing left, u[a] below could lie past the end.
    if (a == b) return {};
    // The indices a and b count code points, so begin and len turn them back into byte offsets.
    // The result still views the caller's text.
    return s.substr(u[a].begin, u[b - 1].begin + u[b - 1].len - u[a].begin);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, starting at i; returns the end
// and appends the digits to `out`, or npos when no digit is there.
std::size_t scan_digits(std::string_view s, std::size_t i, std::string& out) {
    if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            // "1_000" yields 1000. In "1__0" or "10_" no digit follows the underscore, so the scan
            // stops there and the parsers reject the rest.
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// Only `a` is folded, and only in ASCII, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<double> parse_real_text(std::string_view text) {
    std::string_view s = strip_blanks(text);
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        ++i;
    }
    std::string_view word = s.substr(i);
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (equals_ignoring_case(word, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    std::string clean = negative ? "-" : "";
    bool mantissa_digits = false;
    if (i < s.size() && is_digit(s[i])) {
        i = scan_digits(s, i, clean);
        mantissa_digits = true;
    }
    if (i < s.size() && s[i] == '.') {
        clean += '.';
        ++i;
        if (i < s.size() && is_digit(s[i])) {
            i = scan_digits(s, i, clean);
            mantissa_digits = true;
        }
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (!mantissa_digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
        i = scan_digits(s, i, clean);
        if (i == std::string_view::npos) return std::nullopt;
    }
    // Leftover text is refused here, including forms strtod would take by itself, such as "0x10".
    if (i != s.size()) return std::nullopt;
    // The text is now plain decimal; strtod rounds it correctly (overflow gives inf).
    return std::strtod(clean.c_str(), nullptr);
}

std::optional<int64_t> parse_whole_text(std::string_view text) {
    std::string_view s = strip_blanks(text);
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        ++i;
    }
    std::string digits;
    i = scan_digits(s, i, digits);
    if (i == std::string_view::npos || i != s.size()) return std::nullopt;
    // Accumulate the magnitude as unsigned and saturate at the signed limits.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t mag = 0;
    for (char c : digits) {
        uint64_t d = uint64_t(c - '0');
        // Tests mag * 10 + d > limit without overflowing. For the positive limit
        // 9223372036854775807 and mag 922337203685477580, a digit 7 still fits, while 8 lowers the
        // quotient to 922337203685477579 and saturates.
        if (mag > (limit - d) / 10) {
            mag = limit;
            break;
        }
        mag = mag * 10 + d;
    }
    // For a negative number the limit is 2^63, which int64_t cannot hold before negation, so the
    // minimum is returned directly.
    if (negative) return mag == limit ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
    return int64_t(mag);
}

bool looks_like_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::size_t i = 1;
    while (i < arg.size() && is_digit(arg[i])) ++i;
    if (i == arg.size()) return true;  // minus and digits
    if (arg[i] != '.') return false;
    std::size_t frac = ++i;
    while (i < arg.size() && is_digit(arg[i])) ++i;
    // A point needs a digit after it but none before it: "-.5" passes, "-5." and "-." do not.
    return i == arg.size() && i > frac;
}

}  // namespace varnel
