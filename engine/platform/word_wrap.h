// Word wrapping of the command line's help texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Wraps text into lines of at most `width` code points: blanks collapse, lines
// break between words or after a hyphen inside a word. Widths are counted as
// code_points() counts them: each byte of malformed UTF-8 is one column.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

}  // namespace varnel
