// Number texts as the command line accepts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

// A real: optional blanks around, optional sign, decimal or exponent form with
// single underscores between digits, or "inf"/"infinity"/"nan" in any case.
std::optional<double> parse_real_text(std::string_view text);

// A whole number: optional blanks around, optional sign, digits with single
// underscores between them; saturates at the 64-bit limits.
std::optional<int64_t> parse_whole_text(std::string_view text);

// True for "-5", "-0.5", "-.5": a minus sign, then digits or optional digits,
// a point and at least one digit.
bool looks_like_negative_number(std::string_view arg);

}  // namespace varnel
