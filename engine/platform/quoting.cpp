/*
 * The text is decoded unit by unit and each unit is either escaped or copied with its original
 * bytes, so printable non-ASCII characters stay readable.
 */
#include "platform/quoting.h"

#include "platform/unicode.h"

namespace varnel {

std::string quote_for_message(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // A text holding both kinds of quote gets single quotes, and its own single quotes are then
    // escaped below.
    const char q = has_single && !has_double ? '"' : '\'';
    static const char hex[] = "0123456789abcdef";
    std::string out(1, q);
    for (const Utf8Unit& u : decode_utf8(text)) {
        long cp = u.cp;
        if (cp < 0) {
            unsigned char b = static_cast<unsigned char>(text[u.begin]);
            out += "\\udc";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else if (cp == q || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) {
            // Two digits are enough, as the codes reaching this branch are at most 0xAD.
            out += "\\x";
            out += hex[(cp >> 4) & 15];
            out += hex[cp & 15];
        } else {
            out.append(text.substr(u.begin, u.len));
        }
    }
    out += q;
    return out;
}

}  // namespace varnel
