/*
 * Turns doubles into text and pads text to a width. The fixed, signed and general forms drop the
 * sign of a NaN and then go through snprintf, while format_real takes the shortest digits from
 * to_chars and places the decimal point itself. Both padding functions measure with code_points,
 * so a character of several bytes counts once.
 */
#include "platform/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/unicode.h"

namespace varnel {

namespace {

// A NaN is shown without a sign: the C library would print "-nan" for one whose
// sign bit is set, which is what x86 arithmetic (inf - inf, 0 * inf) produces.
double unsigned_nan(double x) { return std::isnan(x) ? std::fabs(x) : x; }

}  // namespace

std::string format_fixed(double x, int decimals) {
    x = unsigned_nan(x);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    if (n < 0) return {};
    // The count n leaves out the terminating null, so n equal to the buffer size already means
    // cut-off text. 1e308 with 300 decimals needs 610 characters and takes the second pass.
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
    std::string big(n + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
    big.resize(n);
    return big;
}

std::string format_signed1(double x) {
    x = unsigned_nan(x);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%+.1f", x);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
    std::string big(n + 1, '\0');
    std::snprintf(big.data(), big.size(), "%+.1f", x);
    big.resize(n);
    return big;
}

std::string format_general(double x) {
    x = unsigned_nan(x);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%g", x);
    return std::string(buf, n);
}

std::string format_real(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    // Shortest round-trip digits and decimal exponent from the scientific form.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    std::string s(sci, res.ptr);
    bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    int exp10 = std::atoi(s.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // The leading digit stands for 10^exp10, so exp10 + 1 digits go before the point. 2.5e-04
    // becomes "0." + "000" + "25", 3e+02 becomes "3" + "00" + ".0", and 1.25e+01 splits into "12"
    // and "5".
    if (exp10 >= -4 && exp10 < 16) {
        int ndig = static_cast<int>(digits.size());
        if (exp10 < 0) {
            out = "0." + std::string(-exp10 - 1, '0') + digits;
        } else if (exp10 + 1 >= ndig) {
            out = digits + std::string(exp10 + 1 - ndig, '0') + ".0";
        } else {
            out = digits.substr(0, exp10 + 1) + "." + digits.substr(exp10 + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += e;
    }
    return neg ? "-" + out : out;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    // Steps by the byte length of each decoded unit, so the loop ends only if that length is at
    // least 1.
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8_at(s, i).len;
    return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    std::size_t n = code_points(s);
    // The test also guards the unsigned subtraction; text already at or over the width is returned
    // uncut.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
    std::size_t n = code_points(s);
    std::string out;
    if (n < width) out.assign(width - n, ' ');
    out.append(s);
    return out;
}

}  // namespace varnel
