// A small command-line parser with the conventions users of command-line tools
// expect: long options with unambiguous prefixes, values attached with "=" or
// given as the next argument, an automatic -h/--help, a wrapped usage line and
// an aligned help listing, and errors as "usage ..." then "PROG: error: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

enum class OptionKind {
    Text,      // one text value, stored as given
    Whole,     // one whole number (64-bit, saturating)
    Real,      // one 64-bit float
    Flag,      // no value; true when given
    TextList,  // one text value per use, collected in order
};

struct OptionDef {
    std::string name{};  // long name with its two leading dashes ("--gain-window")
    OptionKind kind = OptionKind::Text;
    std::vector<std::string> choices{};  // allowed values (text options); empty: any
    std::string placeholder{};          // empty: "{a,b}" for choices, else the name in capitals
    std::string help{};                 // empty: listed without a description
    bool required = false;
    bool hidden = false;  // accepted, but left out of the usage line and the help
};

// The values of one parse, looked up by long name with its dashes.
class ParsedArguments {
public:
    bool given(std::string_view name) const;
    std::optional<std::string> text(std::string_view name) const;
    std::optional<int64_t> whole(std::string_view name) const;
    std::optional<double> real(std::string_view name) const;
    bool flag(std::string_view name) const;
    std::vector<std::string> list(std::string_view name) const;

private:
    friend class ArgumentParser;
    struct Value {
        bool given = false;
        std::string text;
        int64_t whole = 0;
        double real = 0.0;
        std::vector<std::string> list;
    };
    const Value* find(std::string_view name) const;
    std::map<std::string, Value, std::less<>> values_;
};

class ArgumentParser {
public:
    explicit ArgumentParser(std::string prog);

    // Options are listed in the order they are added, after -h/--help.
    ArgumentParser& add(OptionDef def);

    // Parses arguments (without the program name). Help is written to standard
    // output and ends the run (CleanExit); any refusal throws CommandLineError.
    ParsedArguments parse(const std::vector<std::string>& args) const;

    // "usage: PROG [-h] ...\n", wrapped to the width of the help.
    std::string format_usage() const;
    // The usage, a blank line, "options:" and one entry per listed option.
    std::string format_help() const;

    // Throws a CommandLineError with this parser's usage line and program name.
    [[noreturn]] void error(const std::string& message) const;

    const std::string& prog() const { return prog_; }

private:
    struct Entry {
        std::vector<std::string> strings;  // option strings, the short one first
        OptionDef def;
        bool is_help = false;
    };
    struct Match {
        int entry = -1;  // -1: no such option
        std::string option_string;
        std::optional<std::string> explicit_value;
    };

    // How one command-line argument was read.
    struct Token {
        enum class Kind { Value, Option, EndOfOptions };
        Kind kind;
        Match match;
    };
    // What reading an option does: the entry, with the value it stores if any.
    using Action = std::pair<int, std::optional<std::string>>;

    static bool takes_value(const Entry& e);
    int exact_entry(const std::string& option_string) const;  // -1: none
    std::vector<Token> tokenize(const std::vector<std::string>& args) const;
    // Reads the option at tokens[i] with its value (or the short flags held in
    // one argument); returns the index of the next argument to read.
    std::size_t read_option(const std::vector<Token>& tokens, const std::vector<std::string>& args, std::size_t i,
                            std::vector<Action>& actions) const;
    // The short flag named by the first character attached to a flag ("-hh").
    Match next_short_flag(const Entry& e, const std::string& attached) const;
    void perform(const Action& action, ParsedArguments& out, std::vector<bool>& seen) const;
    std::string metavar(const Entry& e) const;
    std::string invocation(const Entry& e) const;
    std::string display_name(const Entry& e) const;
    std::vector<Match> prefix_matches(const std::string& arg) const;
    std::optional<Match> classify(const std::string& arg) const;
    [[noreturn]] void argument_error(const Entry& e, const std::string& message) const;
    void store(const Entry& e, const std::string& value, ParsedArguments& out) const;

    std::string prog_;
    std::vector<Entry> entries_;
};

}  // namespace varnel
