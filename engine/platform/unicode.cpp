#include "platform/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

namespace varnel {

namespace {

// Length in bytes of the valid UTF-8 sequence at `i`, or 0 when the byte at
// `i` does not start one (stray continuation, overlong form, surrogate, past
// U+10FFFF, or cut short).
int32_t valid_sequence_length(std::string_view s, int32_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t j = i;
    UChar32 c;
    U8_NEXT(p, j, len, c);
    return c < 0 ? 0 : j - i;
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
