// The engine's number texts and code-point field widths, kept in one place.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// Fixed-point with `decimals` digits, correctly rounded ("%.1f"); -0.04 gives "-0.0".
std::string format_fixed(double x, int decimals);

// Fixed-point with one decimal and always a sign ("+0.0", "-0.0", "+3.5").
std::string format_signed1(double x);

// The general form: six significant digits, trailing zeros and point removed,
// exponent form below 1e-4 or from 1e6 ("30", "12.5", "1e-05", "1.23457e+06").
std::string format_general(double x);

// The shortest text that reads back as the same double, fixed between 1e-4 and
// 1e16 with at least one decimal ("30.0", "0.0001"), else exponent form
// ("1e-05", "2.5e-07", "1e+16"); "inf", "-inf", "nan".
std::string format_real(double x);

// Number of Unicode code points in UTF-8 text; each byte of a malformed
// sequence counts as one (see decode_utf8).
std::size_t code_points(std::string_view utf8);

// Pads with spaces on the right (left-aligned) or left (right-aligned) to `width` code points.
std::string pad_right(std::string_view s, std::size_t width);
std::string pad_left(std::string_view s, std::size_t width);

}  // namespace varnel
