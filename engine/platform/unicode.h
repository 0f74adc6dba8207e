// Unicode text operations on UTF-8 strings: canonical composition, full
// lower-casing and code-point order.
//
// File names are bytes, not always valid UTF-8. Bytes that do not form a valid
// UTF-8 sequence are carried through every operation here unchanged, so two
// names that differ only in such bytes stay different; only the valid runs
// between them are normalised or lower-cased.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Normalization Form C (canonical decomposition, then canonical composition).
std::string nfc(std::string_view utf8);

// The default full lower-case mapping: multi-character mappings ("İ" gives "i"
// and a combining dot above), the Final_Sigma rule, no language rules. This is
// lower-casing, not case folding ("ß" stays "ß"). The result is not renormalised.
std::string unicode_lower(std::string_view utf8);

// Orders two UTF-8 texts by their code points, one by one, a proper prefix
// first: negative, zero or positive. For valid UTF-8 this is byte order.
int compare_code_points(std::string_view a, std::string_view b);

// True when `a` comes before `b` in code-point order.
inline bool code_point_less(std::string_view a, std::string_view b) { return compare_code_points(a, b) < 0; }

// True when the text is entirely valid UTF-8.
bool is_valid_utf8(std::string_view text);

// One unit of UTF-8 text: a well-formed sequence and its code point, or a
// single byte that starts no well-formed sequence (code point -1). Overlong
// forms, encoded surrogates, values past U+10FFFF, stray continuation bytes
// and sequences cut short are not well-formed: each of their bytes is a unit
// of its own, so every count and width over malformed text counts bytes.
struct Utf8Unit {
    std::size_t begin;
    std::size_t len;
    long cp;
};

// The unit that starts at byte `i` (i < text.size()).
Utf8Unit decode_utf8_at(std::string_view text, std::size_t i);

// Every unit of the text, in order.
std::vector<Utf8Unit> decode_utf8(std::string_view text);

}  // namespace varnel
