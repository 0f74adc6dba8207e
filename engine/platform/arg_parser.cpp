/*
 * Turns command-line words into typed values and lays out the usage and help texts. parse() first
 * has tokenize() give each argument one token through classify(), then walks the tokens:
 * read_option() turns an option and its value into actions, and perform() carries them out,
 * converting values in store(). Options are found by their index in entries_, which links tokens,
 * actions and the record of options seen. Refusals leave as exceptions that carry the usage line,
 * so parse() returns only when every argument was understood. Both layout methods measure in code
 * points, not bytes, so accented letters do not upset the columns.
 */
#include "platform/arg_parser.h"

#include <algorithm>
#include <iostream>

#include "core/errors.h"
#include "platform/format.h"
#include "platform/number_parsing.h"
#include "platform/quoting.h"
#include "platform/unicode.h"
#include "platform/word_wrap.h"

namespace varnel {

namespace {

// Usage and help are laid out for an 80-column terminal, two columns kept free.
constexpr std::size_t kWidth = 80 - 2;
// The help text starts at this column at the latest; an option too long to fit before it gets a
// line of its own, with its help beginning on the next.
constexpr std::size_t kMaxHelpPosition = 24;
constexpr std::size_t kIndent = 2;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// substr clamps to the end of s, so an s shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// ---------------------------------------------------------------------------
// Parsed values

const ParsedArguments::Value* ParsedArguments::find(std::string_view name) const {
    // A null result means that the name was never added, or is the help entry, which parse()
    // leaves out. It does not mean that the option was absent from the command line; `given` tells
    // that.
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

bool ParsedArguments::given(std::string_view name) const {
    const Value* v = find(name);
    return v && v->given;
}

// An option given with an empty value yields an empty string, while one left out yields no value,
// so callers can tell the two apart.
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

// Needs no test of `given`: the list is filled only by store(), so it is still empty for an option
// that was left out.
std::vector<std::string> ParsedArguments::list(std::string_view name) const {
    const Value* v = find(name);
    return v ? v->list : std::vector<std::string>{};
}

// ---------------------------------------------------------------------------
// The parser

ArgumentParser::ArgumentParser(std::string prog) : prog_(std::move(prog)) {
    // Help goes in before any add() can run, so it takes index 0 and heads both listings. is_help,
    // not the kind, is what makes perform() print and leave.
    Entry help;
    help.strings = {"-h", "--help"};
    help.def.name = "--help";
    help.def.kind = OptionKind::Flag;
    help.def.help = "show this help message and exit";
    help.is_help = true;
    entries_.push_back(std::move(help));
}

// The name must be copied into `strings` before `def` is moved away. Returning the parser lets
// calls be chained.
ArgumentParser& ArgumentParser::add(OptionDef def) {
    Entry e;
    e.strings = {def.name};
    e.def = std::move(def);
    entries_.push_back(std::move(e));
    return *this;
}

// The name shown for an option's value: its placeholder, else its choices as "{a,b}", else a form
// of the option name, so "--gain-window" becomes "GAIN_WINDOW". substr(2) drops the two dashes and
// throws when the name is shorter than that. Only a to z are raised, whatever the locale.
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

// The placeholder is repeated after each option string of an entry that takes a value; flags show
// their strings alone, as in "-h, --help".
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
        // Brackets mark what may be left out; a required option stands bare. Each part is wrapped
        // as a unit, so an option is never split from its placeholder.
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
        // Starts one short because every item below adds its length plus one for a space, and the
        // first item on a line has no space before it. With an indent of 7, an item of 5 gives 6 +
        // 5 + 1 = 12, the true width.
        std::size_t line_len = (first_has_prefix ? code_points(prefix) : indent_len) - 1;
        for (const auto& item : items) {
            std::size_t n = code_points(item);
            // An item wider than the whole line still gets placed: with nothing on the line yet,
            // it is not broken off again.
            if (line_len + 1 + n > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                line_len = indent_len - 1;
            }
            line.push_back(item);
            line_len += n + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        // The first line follows "usage: ", which the final return puts in front, so the indent
        // added to it like to the others is cut off again.
        if (first_has_prefix && !lines.empty()) lines[0] = lines[0].substr(indent_len);
        return lines;
    };
    std::vector<std::string> lines;
    const std::size_t head = code_points(prefix) + code_points(prog_);
    // The limit is 0.75 * 78 = 58.5 columns, so with the 7 of "usage: " a program name of up to 51
    // columns has the options beside it. A longer one stands alone on the first line, with the
    // options below.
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
    // Two columns separate the longest option from its help. If "-h, --help" is the longest,
    // max_len is 10 + 2 = 12, help starts at column 14 and action_width is 14 - 2 - 2 = 10, just
    // its length. An option of 30 columns would ask for 34 and is held to 24, leaving an
    // action_width of 20.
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
        // Stays 0 when the header was padded and its line is still open; otherwise it is the
        // indent that the first help line needs on a fresh line.
        std::size_t indent_first = 0;
        if (code_points(header) <= action_width) {
            out += indent + pad_right(header, action_width) + "  ";
        } else {
            out += indent + header + "\n";
            indent_first = help_position;
        }
        auto lines = wrap_words(help, help_width);
        if (lines.empty()) {
            // Only a padded header still lacks its newline here; an overlong one has already ended
            // its line.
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

// Collects every option string that an abbreviated argument could stand for; classify() decides
// what none, one or several mean. For a long option only the part before the first "=" is
// compared, so "--he=x" finds "--help" with "x" attached.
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
                // The exact short flag is tried first, so "-hX" gives "-h" with "X" attached. The
                // second test cannot reach long options, because here the argument's second
                // character is not a dash.
                if (s == short_prefix) out.push_back({static_cast<int>(i), s, arg.substr(2)});
                else if (starts_with(s, arg)) out.push_back({static_cast<int>(i), s, std::nullopt});
            }
    }
    return out;
}

// Decides whether an argument is an option (returned) or a value (nullopt).
std::optional<ArgumentParser::Match> ArgumentParser::classify(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    // Exact names come before prefixes, so an option whose name begins another option's name can
    // still be given without being ambiguous.
    if (int i = exact_entry(arg); i >= 0) return Match{i, arg, std::nullopt};
    // A lone "-" is an ordinary value.
    if (arg.size() == 1) return std::nullopt;
    // The split is at the first "=", so "--name=a=b" keeps "a=b" as its value.
    if (auto eq = arg.find('='); eq != std::string::npos) {
        std::string name = arg.substr(0, eq);
        if (int i = exact_entry(name); i >= 0) return Match{i, name, arg.substr(eq + 1)};
    }
    auto matches = prefix_matches(arg);
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.option_string);
        error("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (matches.size() == 1) return matches.front();
    // Tested only after the options, so a negative number counts as a value unless it matches an
    // option. This is what lets "-5" follow an option as its value.
    if (looks_like_negative_number(arg)) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    // Looks like an option but is none: entry -1 makes parse() list it as unrecognized, and keeps
    // it from being taken as the value of the option before it.
    return Match{-1, arg, std::nullopt};
}

// Checks and converts the text by the option's kind. A repeated option overwrites its earlier
// value, except a TextList, which appends.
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
            // argument_error() does not return, so x holds a number whenever the next line reads
            // it.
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
    // Reached only when the value was accepted, since each refusal above throws.
    v.given = true;
}

bool ArgumentParser::takes_value(const Entry& e) { return !e.is_help && e.def.kind != OptionKind::Flag; }

int ArgumentParser::exact_entry(const std::string& option_string) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        for (const auto& t : entries_[i].strings)
            if (t == option_string) return static_cast<int>(i);
    return -1;
}

// Yields exactly one token per argument, in order. parse() and read_option() rely on this when
// they use one index for both `tokens` and `args`.
std::vector<ArgumentParser::Token> ArgumentParser::tokenize(const std::vector<std::string>& args) const {
    std::vector<Token> tokens;
    tokens.reserve(args.size());
    bool options_ended = false;
    for (const auto& arg : args) {
        // After the first "--" everything is a value, even another "--" or a word that names an
        // option.
        if (options_ended) {
            tokens.push_back({Token::Kind::Value, {}});
        } else if (arg == "--") {
            tokens.push_back({Token::Kind::EndOfOptions, {}});
            options_ended = true;
        } else if (auto m = classify(arg)) {
            tokens.push_back({Token::Kind::Option, *m});
        } else {
            tokens.push_back({Token::Kind::Value, {}});
        }
    }
    return tokens;
}

ArgumentParser::Match ArgumentParser::next_short_flag(const Entry& e, const std::string& attached) const {
    // Takes a whole UTF-8 character rather than one byte, so a multi-byte character is not cut in
    // half. `attached` must not be empty; read_option() checks that. For "-hh" it is "h", which
    // gives the flag "-h" and no rest.
    const std::size_t first = decode_utf8_at(attached, 0).len;
    const std::string next = "-" + attached.substr(0, first);
    const std::string rest = attached.substr(first);
    const int found = exact_entry(next);
    // The message names the flag before the unknown character and quotes all the text attached to
    // it.
    if (found < 0) argument_error(e, "ignored explicit argument " + quote_for_message(attached));
    return Match{found, next, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
}

// Only collects actions and performs none, so a bad character late in a group of short flags is
// refused before the earlier flags take effect. The token must name a known option, as its entry
// indexes entries_ unchecked. Each round of the loop uses up one attached character, so it ends.
std::size_t ArgumentParser::read_option(const std::vector<Token>& tokens, const std::vector<std::string>& args,
                                        std::size_t i, std::vector<Action>& actions) const {
    Match m = tokens[i].match;
    for (;;) {
        const Entry& e = entries_[m.entry];
        if (m.explicit_value) {
            const std::string& attached = *m.explicit_value;
            // An attached value is taken even when empty, so "--name=" gives an empty text rather
            // than reaching for the next argument.
            if (takes_value(e)) {
                actions.push_back({m.entry, attached});
                return i + 1;
            }
            // Only a single-dash flag can have more flags attached; "--help=x" falls through to
            // the error, and so does "-h=", whose attached text is empty.
            if (m.option_string.size() > 1 && m.option_string[1] != '-' && !attached.empty()) {
                actions.push_back({m.entry, std::nullopt});
                m = next_short_flag(e, attached);
                continue;
            }
            argument_error(e, "ignored explicit argument " + quote_for_message(attached));
        }
        if (!takes_value(e)) {
            actions.push_back({m.entry, std::nullopt});
            return i + 1;
        }
        // The next argument must have been classified as a value: another option or "--" is not
        // swallowed, and the error below is raised instead.
        if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::Value) {
            actions.push_back({m.entry, args[i + 1]});
            return i + 2;
        }
        argument_error(e, "expected one argument");
    }
}

void ArgumentParser::perform(const Action& action, ParsedArguments& out, std::vector<bool>& seen) const {
    const auto& [index, value] = action;
    const Entry& e = entries_[index];
    seen[index] = true;
    if (e.is_help) {
        // Help leaves by exception as soon as it is reached, before the check for required
        // options, so it works on an otherwise incomplete command line. Arguments before it have
        // already been stored and may have been refused first.
        std::cout << format_help();
        throw CleanExit();
    }
    if (value) store(e, *value, out);
    else out.values_[e.def.name].given = true;
}

ParsedArguments ArgumentParser::parse(const std::vector<std::string>& args) const {
    // Every argument is classified first: whether the next argument can be an
    // option's value depends on it, and an ambiguous prefix is refused up front.
    const std::vector<Token> tokens = tokenize(args);

    ParsedArguments out;
    // Indexing the map creates an empty value for each option, with `given` still false.
    for (const auto& e : entries_)
        if (!e.is_help) out.values_[e.def.name];
    std::vector<bool> seen(entries_.size(), false);
    std::vector<std::string> extras;

    for (std::size_t i = 0; i < tokens.size();) {
        const Token& tok = tokens[i];
        if (tok.kind == Token::Kind::EndOfOptions) {
            ++i;
            continue;
        }
        // The parser has no positional arguments, so a value that no option took is as unwelcome
        // as an unknown option. Both are gathered so that one message can name them all.
        if (tok.kind == Token::Kind::Value || tok.match.entry < 0) {
            extras.push_back(args[i]);
            ++i;
            continue;
        }
        // One argument may hold several short flags ("-hh"); their actions run
        // once the whole argument has been read.
        std::vector<Action> actions;
        i = read_option(tokens, args, i, actions);
        for (const auto& action : actions) perform(action, out, seen);
    }

    // Checked after the walk and before the extras: when both are wrong, the missing options are
    // reported.
    std::vector<std::string> missing;
    for (std::size_t k = 0; k < entries_.size(); ++k)
        if (entries_[k].def.required && !seen[k]) missing.push_back(display_name(entries_[k]));
    if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
    return out;
}

}  // namespace varnel
