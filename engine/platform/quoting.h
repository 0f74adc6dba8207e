// Texts quoted for the command line's messages.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// A text quoted for a message: 'x', or "x" when it holds ' but no ". The quote
// and backslash are escaped, control characters shown as \n, \r, \t or \xHH,
// and each byte of malformed UTF-8 as \udcHH.
std::string quote_for_message(std::string_view text);

}  // namespace varnel
