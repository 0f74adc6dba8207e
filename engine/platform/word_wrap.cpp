#include "platform/word_wrap.h"

#include <cstddef>

#include "platform/unicode.h"

namespace varnel {

namespace {

// Character classes of the word wrapper.
bool is_letter(long cp) {
    if (cp < 0) return false;
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    return !(cp >= 0x2000 && cp <= 0x206F) && !(cp >= 0xA0 && cp <= 0xBF) && cp != 0xD7 && cp != 0xF7;
}
bool is_word(long cp) { return is_letter(cp) || (cp >= '0' && cp <= '9'); }
bool is_word_or_punct(long cp) {
    return is_word(cp) || cp == '!' || cp == '"' || cp == '\'' || cp == '&' || cp == '.' || cp == ',' || cp == '?';
}

// Every run of blanks collapsed to one space, the ends trimmed.
std::string collapse_blanks(std::string_view raw) {
    std::string text;
    for (char c : raw) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (!blank) text += c;
        else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The decoded text with its character classes by unit index; indices outside
// the text belong to no class.
class Units {
public:
    explicit Units(std::string_view text) : text_(text), u_(decode_utf8(text)) {}

    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(u_.size()); }
    long cp(std::ptrdiff_t i) const { return i >= 0 && i < size() ? u_[static_cast<std::size_t>(i)].cp : -2; }
    bool letter(std::ptrdiff_t i) const { return is_letter(cp(i)); }
    bool hyphen(std::ptrdiff_t i) const { return cp(i) == '-'; }
    bool space(std::ptrdiff_t i) const { return cp(i) == ' '; }

    // The end of a run of two or more hyphens at i that a word character
    // follows (a dash between words), or -1.
    std::ptrdiff_t dash_end(std::ptrdiff_t i) const {
        std::ptrdiff_t k = i;
        while (hyphen(k)) ++k;
        return k - i >= 2 && is_word(cp(k)) ? k : -1;
    }

    // A hyphen at q inside a word, between two letters on each side (a single
    // hyphen may stand between the letters), after which a line may break.
    bool breaking_hyphen(std::ptrdiff_t q) const {
        return hyphen(q) && ((letter(q - 2) && letter(q - 1)) || (letter(q - 3) && hyphen(q - 2) && letter(q - 1))) &&
               letter(q + 1) && (letter(q + 2) || (hyphen(q + 2) && letter(q + 3)));
    }

    // The bytes of units [a, b).
    std::string_view bytes(std::ptrdiff_t a, std::ptrdiff_t b) const {
        const Utf8Unit& first = u_[static_cast<std::size_t>(a)];
        const Utf8Unit& last = u_[static_cast<std::size_t>(b - 1)];
        return text_.substr(first.begin, last.begin + last.len - first.begin);
    }

private:
    std::string_view text_;
    std::vector<Utf8Unit> u_;
};

// A run of blanks, a word, a piece of a hyphenated word ("single-", "band") or
// a dash between words: units [a, b).
struct Chunk {
    std::ptrdiff_t a, b;
    std::size_t columns() const { return static_cast<std::size_t>(b - a); }
};

// The end of the word piece that starts at p: after a breaking hyphen, before
// a dash that follows a word, or at the next blank.
std::ptrdiff_t word_piece_end(const Units& u, std::ptrdiff_t p) {
    std::ptrdiff_t end = p;
    while (end < u.size() && !u.space(end)) ++end;
    for (std::ptrdiff_t q = p + 1; q < end; ++q) {
        if (u.breaking_hyphen(q)) return q + 1;
        if (is_word_or_punct(u.cp(q - 1)) && u.dash_end(q) >= 0) return q;
    }
    return end;
}

std::vector<Chunk> split_chunks(const Units& u) {
    std::vector<Chunk> chunks;
    for (std::ptrdiff_t p = 0; p < u.size();) {
        std::ptrdiff_t q = -1;
        if (u.space(p)) {
            q = p;
            while (u.space(q)) ++q;
        } else if (p > 0 && is_word_or_punct(u.cp(p - 1))) {
            q = u.dash_end(p);
        }
        if (q < 0) q = word_piece_end(u, p);
        chunks.push_back({p, q});
        p = q;
    }
    return chunks;
}

// Where a chunk longer than a whole line is cut when `space_left` columns are
// free: after its last hyphen within them, unless only hyphens come before it.
std::ptrdiff_t long_chunk_cut(const Units& u, const Chunk& c, std::size_t space_left) {
    const auto room = static_cast<std::ptrdiff_t>(space_left);
    std::ptrdiff_t last_hyphen = -1;
    for (std::ptrdiff_t k = 0; k < room && c.a + k < c.b; ++k)
        if (u.hyphen(c.a + k)) last_hyphen = k;
    if (last_hyphen > 0)
        for (std::ptrdiff_t k = 0; k < last_hyphen; ++k)
            if (!u.hyphen(c.a + k)) return last_hyphen + 1;
    return room;
}

// Fills lines greedily; blanks at the start (after the first line) and at the
// end of a line are dropped.
std::vector<std::string> fill_lines(const Units& u, std::vector<Chunk> chunks, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t idx = 0;
    while (idx < chunks.size()) {
        std::vector<Chunk> cur;
        std::size_t cur_len = 0;
        if (u.space(chunks[idx].a) && !lines.empty()) ++idx;
        while (idx < chunks.size() && cur_len + chunks[idx].columns() <= width) {
            cur_len += chunks[idx].columns();
            cur.push_back(chunks[idx++]);
        }
        if (idx < chunks.size() && chunks[idx].columns() > width) {
            Chunk& c = chunks[idx];
            const std::ptrdiff_t cut = long_chunk_cut(u, c, width < 1 ? 1 : width - cur_len);
            if (cut > 0) {
                cur.push_back({c.a, c.a + cut});
                c.a += cut;
            }
        }
        if (!cur.empty() && u.space(cur.back().a)) cur.pop_back();
        if (!cur.empty()) {
            std::string line;
            for (const Chunk& c : cur) line += u.bytes(c.a, c.b);
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace

std::vector<std::string> wrap_words(std::string_view raw, std::size_t width) {
    const std::string text = collapse_blanks(raw);
    if (text.empty()) return {};
    const Units units(text);
    return fill_lines(units, split_chunks(units), width);
}

}  // namespace varnel
