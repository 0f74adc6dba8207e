#include "platform/arg_parser.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "core/errors.h"
#include "platform/format.h"

namespace varnel {

namespace {

// Usage and help are laid out for an 80-column terminal, two columns kept free.
constexpr std::size_t kWidth = 80 - 2;
constexpr std::size_t kMaxHelpPosition = 24;
constexpr std::size_t kIndent = 2;

// One code point of UTF-8 text (an invalid byte stands alone, cp = -1).
struct Unit {
    std::size_t begin;
    std::size_t len;
    long cp;
};

std::vector<Unit> units_of(std::string_view s) {
    std::vector<Unit> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        long cp = -1;
        if (c < 0x80) { len = 1; cp = c; }
        else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        if (len > 1) {
            if (i + len > s.size()) {
                len = 0;
            } else {
                for (std::size_t k = 1; k < len; ++k) {
                    unsigned char d = static_cast<unsigned char>(s[i + k]);
                    if ((d & 0xC0) != 0x80) { len = 0; break; }
                    cp = (cp << 6) | (d & 0x3F);
                }
            }
        }
        if (len == 0) { len = 1; cp = -1; }
        out.push_back({i, len, cp});
        i += len;
    }
    return out;
}

bool is_unicode_space(long cp) {
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes blanks (Unicode white space) at both ends.
std::string_view strip_blanks(std::string_view s) {
    auto u = units_of(s);
    std::size_t a = 0, b = u.size();
    while (a < b && is_unicode_space(u[a].cp)) ++a;
    while (b > a && is_unicode_space(u[b - 1].cp)) --b;
    if (a == b) return {};
    return s.substr(u[a].begin, u[b - 1].begin + u[b - 1].len - u[a].begin);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, starting at i; returns the end
// and appends the digits to `out`, or npos when no digit is there.
std::size_t scan_digits(std::string_view s, std::size_t i, std::string& out) {
    if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Character classes of the word wrapper.
bool unit_is_letter(long cp) {
    if (cp < 0) return false;
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    return !(cp >= 0x2000 && cp <= 0x206F) && !(cp >= 0xA0 && cp <= 0xBF) && cp != 0xD7 && cp != 0xF7;
}
bool unit_is_word(long cp) { return unit_is_letter(cp) || (cp >= '0' && cp <= '9'); }
bool unit_is_word_punct(long cp) {
    return unit_is_word(cp) || cp == '!' || cp == '"' || cp == '\'' || cp == '&' || cp == '.' || cp == ',' ||
           cp == '?';
}

}  // namespace

// ---------------------------------------------------------------------------
// Value conversions

std::optional<double> parse_real_text(std::string_view text) {
    std::string_view s = strip_blanks(text);
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        ++i;
    }
    std::string_view word = s.substr(i);
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (equals_ignoring_case(word, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    std::string clean = negative ? "-" : "";
    bool mantissa_digits = false;
    if (i < s.size() && is_digit(s[i])) {
        i = scan_digits(s, i, clean);
        mantissa_digits = true;
    }
    if (i < s.size() && s[i] == '.') {
        clean += '.';
        ++i;
        if (i < s.size() && is_digit(s[i])) {
            i = scan_digits(s, i, clean);
            mantissa_digits = true;
        }
    }
    if (!mantissa_digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
        i = scan_digits(s, i, clean);
        if (i == std::string_view::npos) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // The text is now plain decimal; strtod rounds it correctly (overflow gives inf).
    return std::strtod(clean.c_str(), nullptr);
}

std::optional<int64_t> parse_whole_text(std::string_view text) {
    std::string_view s = strip_blanks(text);
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        ++i;
    }
    std::string digits;
    i = scan_digits(s, i, digits);
    if (i == std::string_view::npos || i != s.size()) return std::nullopt;
    // Accumulate the magnitude as unsigned and saturate at the signed limits.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t mag = 0;
    for (char c : digits) {
        uint64_t d = uint64_t(c - '0');
        if (mag > (limit - d) / 10) {
            mag = limit;
            break;
        }
        mag = mag * 10 + d;
    }
    if (negative) return mag == limit ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
    return int64_t(mag);
}

bool looks_like_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::size_t i = 1;
    while (i < arg.size() && is_digit(arg[i])) ++i;
    if (i == arg.size()) return true;  // minus and digits
    if (arg[i] != '.') return false;
    std::size_t frac = ++i;
    while (i < arg.size() && is_digit(arg[i])) ++i;
    return i == arg.size() && i > frac;
}

std::string quote_for_message(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = has_single && !has_double ? '"' : '\'';
    static const char hex[] = "0123456789abcdef";
    std::string out(1, q);
    for (const Unit& u : units_of(text)) {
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

// ---------------------------------------------------------------------------
// Word wrapping

std::vector<std::string> wrap_words(std::string_view raw, std::size_t width) {
    // Collapse every run of blanks to one space and trim the ends.
    std::string text;
    for (char c : raw) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (blank) {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return {};

    const auto u = units_of(text);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(u.size());
    auto cp = [&](std::ptrdiff_t i) -> long { return i >= 0 && i < n ? u[i].cp : -2; };
    auto letter = [&](std::ptrdiff_t i) { return unit_is_letter(cp(i)); };
    auto hyphen = [&](std::ptrdiff_t i) { return cp(i) == '-'; };
    auto space = [&](std::ptrdiff_t i) { return cp(i) == ' '; };
    // A run of two or more hyphens at i followed by a word character (a dash between words).
    auto dash_at = [&](std::ptrdiff_t i) -> std::ptrdiff_t {
        std::ptrdiff_t k = i;
        while (hyphen(k)) ++k;
        return k - i >= 2 && unit_is_word(cp(k)) ? k : -1;
    };

    // Chunks: runs of blanks, words, pieces of hyphenated words ("single-", "band")
    // and dashes between words; each is [first unit, last unit).
    struct Chunk {
        std::ptrdiff_t a, b;
    };
    std::vector<Chunk> chunks;
    for (std::ptrdiff_t p = 0; p < n;) {
        if (space(p)) {
            std::ptrdiff_t q = p;
            while (space(q)) ++q;
            chunks.push_back({p, q});
            p = q;
            continue;
        }
        if (p > 0 && unit_is_word_punct(cp(p - 1))) {
            std::ptrdiff_t k = dash_at(p);
            if (k >= 0) {
                chunks.push_back({p, k});
                p = k;
                continue;
            }
        }
        std::ptrdiff_t end = p;
        while (end < n && !space(end)) ++end;
        for (std::ptrdiff_t q = p + 1; q <= end; ++q) {
            if (q < end && hyphen(q) &&
                ((letter(q - 2) && letter(q - 1)) || (letter(q - 3) && hyphen(q - 2) && letter(q - 1))) &&
                letter(q + 1) && (letter(q + 2) || (hyphen(q + 2) && letter(q + 3)))) {
                chunks.push_back({p, q + 1});
                p = q + 1;
                break;
            }
            if (q == end) {
                chunks.push_back({p, end});
                p = end;
                break;
            }
            if (unit_is_word_punct(cp(q - 1)) && dash_at(q) >= 0) {
                chunks.push_back({p, q});
                p = q;
                break;
            }
        }
    }

    auto chunk_text = [&](const Chunk& c) {
        std::size_t from = u[c.a].begin;
        std::size_t to = u[c.b - 1].begin + u[c.b - 1].len;
        return text.substr(from, to - from);
    };
    auto is_blank = [&](const Chunk& c) { return space(c.a); };
    auto len = [](const Chunk& c) { return static_cast<std::size_t>(c.b - c.a); };

    // Fill lines greedily; blanks at the start (after the first line) and the end of a line are dropped.
    std::vector<std::string> lines;
    std::size_t idx = 0;
    while (idx < chunks.size()) {
        std::vector<Chunk> cur;
        std::size_t cur_len = 0;
        if (is_blank(chunks[idx]) && !lines.empty()) ++idx;
        while (idx < chunks.size() && cur_len + len(chunks[idx]) <= width) {
            cur_len += len(chunks[idx]);
            cur.push_back(chunks[idx++]);
        }
        if (idx < chunks.size() && len(chunks[idx]) > width) {
            // A word longer than a whole line: cut it, after its last hyphen when one fits.
            std::size_t space_left = width < 1 ? 1 : width - cur_len;
            Chunk& c = chunks[idx];
            std::ptrdiff_t cut = static_cast<std::ptrdiff_t>(space_left);
            std::ptrdiff_t last_hyphen = -1;
            for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(space_left) && c.a + k < c.b; ++k)
                if (hyphen(c.a + k)) last_hyphen = k;
            if (last_hyphen > 0) {
                bool other = false;
                for (std::ptrdiff_t k = 0; k < last_hyphen; ++k) other |= !hyphen(c.a + k);
                if (other) cut = last_hyphen + 1;
            }
            if (cut > 0) {
                cur.push_back({c.a, c.a + cut});
                c.a += cut;
            }
        }
        if (!cur.empty() && is_blank(cur.back())) cur.pop_back();
        if (!cur.empty()) {
            std::string line;
            for (const auto& c : cur) line += chunk_text(c);
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// ---------------------------------------------------------------------------
// Parsed values

const ParsedArguments::Value* ParsedArguments::find(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

bool ParsedArguments::given(std::string_view name) const {
    const Value* v = find(name);
    return v && v->given;
}

std::optional<std::string> ParsedArguments::text(std::string_view name) const {
    const Value* v = find(name);
    if (!v || !v->given) return std::nullopt;
    return v->text;
}

std::optional<int64_t> ParsedArguments::whole(std::string_view name) const {
    const Value* v = find(name);
    if (!v || !v->given) return std::nullopt;
    return v->whole;
}

std::optional<double> ParsedArguments::real(std::string_view name) const {
    const Value* v = find(name);
    if (!v || !v->given) return std::nullopt;
    return v->real;
}

bool ParsedArguments::flag(std::string_view name) const { return given(name); }

std::vector<std::string> ParsedArguments::list(std::string_view name) const {
    const Value* v = find(name);
    return v ? v->list : std::vector<std::string>{};
}

// ---------------------------------------------------------------------------
// The parser

ArgumentParser::ArgumentParser(std::string prog) : prog_(std::move(prog)) {
    Entry help;
    help.strings = {"-h", "--help"};
    help.def.name = "--help";
    help.def.kind = OptionKind::Flag;
    help.def.help = "show this help message and exit";
    help.is_help = true;
    entries_.push_back(std::move(help));
}

ArgumentParser& ArgumentParser::add(OptionDef def) {
    Entry e;
    e.strings = {def.name};
    e.def = std::move(def);
    entries_.push_back(std::move(e));
    return *this;
}

std::string ArgumentParser::metavar(const Entry& e) const {
    if (!e.def.placeholder.empty()) return e.def.placeholder;
    if (!e.def.choices.empty()) return "{" + join(e.def.choices, ",") + "}";
    std::string m;
    for (char c : std::string_view(e.def.name).substr(2)) {
        if (c == '-') m += '_';
        else if (c >= 'a' && c <= 'z') m += static_cast<char>(c - 'a' + 'A');
        else m += c;
    }
    return m;
}

std::string ArgumentParser::invocation(const Entry& e) const {
    if (e.is_help || e.def.kind == OptionKind::Flag) return join(e.strings, ", ");
    std::vector<std::string> parts;
    for (const auto& s : e.strings) parts.push_back(s + " " + metavar(e));
    return join(parts, ", ");
}

std::string ArgumentParser::display_name(const Entry& e) const { return join(e.strings, "/"); }

std::string ArgumentParser::format_usage() const {
    const std::string prefix = "usage: ";
    std::vector<std::string> parts;
    for (const auto& e : entries_) {
        if (e.def.hidden) continue;
        std::string part = e.strings.front();
        if (!e.is_help && e.def.kind != OptionKind::Flag) part += " " + metavar(e);
        parts.push_back(e.def.required ? part : "[" + part + "]");
    }
    std::string usage = prog_.empty() ? join(parts, " ") : prog_ + " " + join(parts, " ");
    const std::size_t text_width = kWidth;
    if (code_points(prefix) + code_points(usage) <= text_width) return prefix + usage + "\n";

    // Too long for one line: wrap the option parts under the program name, or
    // below it when the name itself takes most of the line.
    auto get_lines = [&](const std::vector<std::string>& items, std::size_t indent_len, bool first_has_prefix) {
        const std::string indent(indent_len, ' ');
        std::vector<std::string> lines, line;
        std::size_t line_len = (first_has_prefix ? code_points(prefix) : indent_len) - 1;
        for (const auto& item : items) {
            std::size_t n = code_points(item);
            if (line_len + 1 + n > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                line_len = indent_len - 1;
            }
            line.push_back(item);
            line_len += n + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        if (first_has_prefix && !lines.empty()) lines[0] = lines[0].substr(indent_len);
        return lines;
    };
    std::vector<std::string> lines;
    const std::size_t head = code_points(prefix) + code_points(prog_);
    if (static_cast<double>(head) <= 0.75 * static_cast<double>(text_width)) {
        std::vector<std::string> items;
        if (!prog_.empty()) items.push_back(prog_);
        items.insert(items.end(), parts.begin(), parts.end());
        lines = get_lines(items, prog_.empty() ? code_points(prefix) : head + 1, true);
    } else {
        lines = get_lines(parts, code_points(prefix), false);
        lines.insert(lines.begin(), prog_);
    }
    return prefix + join(lines, "\n") + "\n";
}

std::string ArgumentParser::format_help() const {
    std::size_t max_len = 0;
    for (const auto& e : entries_)
        if (!e.def.hidden) max_len = std::max(max_len, code_points(invocation(e)) + kIndent);
    const std::size_t help_position = std::min(max_len + 2, kMaxHelpPosition);
    const std::size_t help_width = std::max<std::size_t>(kWidth > help_position ? kWidth - help_position : 0, 11);
    const std::size_t action_width = help_position - kIndent - 2;
    const std::string indent(kIndent, ' ');

    std::string out = format_usage() + "\noptions:\n";
    for (const auto& e : entries_) {
        if (e.def.hidden) continue;
        const std::string header = invocation(e);
        const std::string& help = e.def.help;
        if (help.empty()) {
            out += indent + header + "\n";
            continue;
        }
        std::size_t indent_first = 0;
        if (code_points(header) <= action_width) {
            out += indent + pad_right(header, action_width) + "  ";
        } else {
            out += indent + header + "\n";
            indent_first = help_position;
        }
        auto lines = wrap_words(help, help_width);
        if (lines.empty()) {
            if (indent_first == 0) out += "\n";
            continue;
        }
        out += std::string(indent_first, ' ') + lines[0] + "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    }
    return out;
}

void ArgumentParser::error(const std::string& message) const { throw CommandLineError(format_usage(), prog_, message); }

void ArgumentParser::argument_error(const Entry& e, const std::string& message) const {
    error("argument " + display_name(e) + ": " + message);
}

std::vector<ArgumentParser::Match> ArgumentParser::prefix_matches(const std::string& arg) const {
    std::vector<Match> out;
    if (arg.size() >= 2 && arg[1] == '-') {
        std::string prefix = arg;
        std::optional<std::string> value;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            prefix = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        for (std::size_t i = 0; i < entries_.size(); ++i)
            for (const auto& s : entries_[i].strings)
                if (starts_with(s, prefix)) out.push_back({static_cast<int>(i), s, value});
    } else {
        // A single dash: "-hX" is "-h" with "X" attached.
        const std::string short_prefix = arg.substr(0, 2);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            for (const auto& s : entries_[i].strings) {
                if (s == short_prefix) out.push_back({static_cast<int>(i), s, arg.substr(2)});
                else if (starts_with(s, arg)) out.push_back({static_cast<int>(i), s, std::nullopt});
            }
    }
    return out;
}

// Decides whether an argument is an option (returned) or a value (nullopt).
std::optional<ArgumentParser::Match> ArgumentParser::classify(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    auto exact = [&](const std::string& s) -> int {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            for (const auto& t : entries_[i].strings)
                if (t == s) return static_cast<int>(i);
        return -1;
    };
    if (int i = exact(arg); i >= 0) return Match{i, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    if (auto eq = arg.find('='); eq != std::string::npos) {
        std::string name = arg.substr(0, eq);
        if (int i = exact(name); i >= 0) return Match{i, name, arg.substr(eq + 1)};
    }
    auto matches = prefix_matches(arg);
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.option_string);
        error("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (matches.size() == 1) return matches.front();
    if (looks_like_negative_number(arg)) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return Match{-1, arg, std::nullopt};
}

void ArgumentParser::store(const Entry& e, const std::string& value, ParsedArguments& out) const {
    auto& v = out.values_[e.def.name];
    switch (e.def.kind) {
        case OptionKind::Text:
        case OptionKind::TextList: {
            const auto& ch = e.def.choices;
            if (!ch.empty() && std::find(ch.begin(), ch.end(), value) == ch.end()) {
                std::vector<std::string> quoted;
                for (const auto& c : ch) quoted.push_back(quote_for_message(c));
                argument_error(e, "invalid choice: " + quote_for_message(value) + " (choose from " +
                                      join(quoted, ", ") + ")");
            }
            if (e.def.kind == OptionKind::Text) v.text = value;
            else v.list.push_back(value);
            break;
        }
        case OptionKind::Whole: {
            auto x = parse_whole_text(value);
            if (!x) argument_error(e, "invalid int value: " + quote_for_message(value));
            v.whole = *x;
            break;
        }
        case OptionKind::Real: {
            auto x = parse_real_text(value);
            if (!x) argument_error(e, "invalid float value: " + quote_for_message(value));
            v.real = *x;
            break;
        }
        case OptionKind::Flag:
            break;
    }
    v.given = true;
}

ParsedArguments ArgumentParser::parse(const std::vector<std::string>& args) const {
    // Every argument is classified first: whether the next argument can be an
    // option's value depends on it, and an ambiguous prefix is refused up front.
    enum class Kind { Value, Option, EndOfOptions };
    struct Token {
        Kind kind;
        Match match;
    };
    std::vector<Token> tokens;
    tokens.reserve(args.size());
    bool options_ended = false;
    for (const auto& arg : args) {
        if (options_ended) {
            tokens.push_back({Kind::Value, {}});
        } else if (arg == "--") {
            tokens.push_back({Kind::EndOfOptions, {}});
            options_ended = true;
        } else if (auto m = classify(arg)) {
            tokens.push_back({Kind::Option, *m});
        } else {
            tokens.push_back({Kind::Value, {}});
        }
    }

    ParsedArguments out;
    for (const auto& e : entries_)
        if (!e.is_help) out.values_[e.def.name];
    std::vector<bool> seen(entries_.size(), false);
    std::vector<std::string> extras;

    auto takes_value = [](const Entry& e) { return !e.is_help && e.def.kind != OptionKind::Flag; };
    auto perform = [&](int index, const std::optional<std::string>& value) {
        const Entry& e = entries_[index];
        seen[index] = true;
        if (e.is_help) {
            std::cout << format_help();
            throw CleanExit();
        }
        if (value) store(e, *value, out);
        else out.values_[e.def.name].given = true;
    };

    for (std::size_t i = 0; i < tokens.size();) {
        const Token& tok = tokens[i];
        if (tok.kind == Kind::EndOfOptions) {
            ++i;
            continue;
        }
        if (tok.kind == Kind::Value || tok.match.entry < 0) {
            extras.push_back(args[i]);
            ++i;
            continue;
        }
        // One argument may hold several short flags ("-hh"); their actions run
        // once the whole argument has been read.
        std::vector<std::pair<int, std::optional<std::string>>> actions;
        Match m = tok.match;
        for (;;) {
            const Entry& e = entries_[m.entry];
            if (m.explicit_value) {
                const std::string& attached = *m.explicit_value;
                if (takes_value(e)) {
                    actions.push_back({m.entry, attached});
                    i += 1;
                    break;
                }
                if (m.option_string.size() > 1 && m.option_string[1] != '-' && !attached.empty()) {
                    actions.push_back({m.entry, std::nullopt});
                    const auto first = units_of(attached).front();
                    const std::string next = "-" + attached.substr(0, first.len);
                    const std::string rest = attached.substr(first.len);
                    int found = -1;
                    for (std::size_t k = 0; k < entries_.size() && found < 0; ++k)
                        for (const auto& s : entries_[k].strings)
                            if (s == next) found = static_cast<int>(k);
                    if (found < 0) argument_error(e, "ignored explicit argument " + quote_for_message(attached));
                    m = Match{found, next, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
                    continue;
                }
                argument_error(e, "ignored explicit argument " + quote_for_message(attached));
            }
            if (!takes_value(e)) {
                actions.push_back({m.entry, std::nullopt});
                i += 1;
                break;
            }
            if (i + 1 < tokens.size() && tokens[i + 1].kind == Kind::Value) {
                actions.push_back({m.entry, args[i + 1]});
                i += 2;
                break;
            }
            argument_error(e, "expected one argument");
        }
        for (const auto& [index, value] : actions) perform(index, value);
    }

    std::vector<std::string> missing;
    for (std::size_t k = 0; k < entries_.size(); ++k)
        if (entries_[k].def.required && !seen[k]) missing.push_back(display_name(entries_[k]));
    if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
    return out;
}

}  // namespace varnel
