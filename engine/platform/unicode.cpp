#include "platform/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <stdexcept>

namespace varnel {

namespace {

// Length in bytes of the valid UTF-8 sequence at `i`, or 0 when the byte at
// `i` does not start one.
int32_t valid_sequence_length(std::string_view s, int32_t i) {
    const Utf8Unit u = decode_utf8_at(s, static_cast<std::size_t>(i));
    return u.cp < 0 ? 0 : static_cast<int32_t>(u.len);
}

// Applies `op` to every maximal run of valid UTF-8 in `s`, copying the bytes
// that are not valid UTF-8 unchanged between the transformed runs.
template <class Op>
std::string per_valid_run(std::string_view s, Op op) {
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
    std::string out;
    out.reserve(s.size());
    int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        while (i < n) {
            int32_t k = valid_sequence_length(s, i);
            if (k == 0) break;
            i += k;
        }
        if (i > start) op(s.substr(start, i - start), out);
        while (i < n && valid_sequence_length(s, i) == 0) out.push_back(s[i++]);
    }
    return out;
}

const icu::Normalizer2& nfc_instance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("Unicode normalization data unavailable");
    return *n;
}

}  // namespace

Utf8Unit decode_utf8_at(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {i, 1, static_cast<long>(c)};
    // Lead byte: sequence length, its payload bits, and the allowed range of the
    // second byte, which rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t len = 0;
    long cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    const Utf8Unit lone{i, 1, -1};
    if (len == 0 || i + len > s.size()) return lone;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return lone;
        cp = (cp << 6) | (d & 0x3F);
    }
    return {i, len, cp};
}

std::vector<Utf8Unit> decode_utf8(std::string_view s) {
    std::vector<Utf8Unit> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i += out.back().len) out.push_back(decode_utf8_at(s, i));
    return out;
}

std::string nfc(std::string_view utf8) {
    const icu::Normalizer2& norm = nfc_instance();
    return per_valid_run(utf8, [&](std::string_view run, std::string& out) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString r = norm.normalize(u, status);
        if (U_FAILURE(status)) throw std::runtime_error("Unicode normalization failed");
        r.toUTF8String(out);
    });
}

std::string unicode_lower(std::string_view utf8) {
    return per_valid_run(utf8, [](std::string_view run, std::string& out) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
        u.toLower(icu::Locale::getRoot());
        u.toUTF8String(out);
    });
}

int compare_code_points(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code-point order; std::string_view compares bytes as unsigned.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool is_valid_utf8(std::string_view text) {
    int32_t n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        int32_t k = valid_sequence_length(text, i);
        if (k == 0) return false;
        i += k;
    }
    return true;
}

}  // namespace varnel
