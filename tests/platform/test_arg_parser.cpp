/*
 * Checks the command-line parser and the text helpers around it: number parsing, quoting and word
 * wrapping. A demo parser with deliberately similar option names is run over a table of command
 * lines, and outcome() turns each result, whether values, an error or help, into one string to
 * compare. Further tests fix the exact error output, the usage and help layout, and the helpers'
 * edge cases. Where output is captured, the stream's buffer is swapped for a string's and must be
 * put back before that string goes away.
 */
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/arg_parser.h"
#include "platform/format.h"
#include "platform/number_parsing.h"
#include "platform/quoting.h"
#include "platform/word_wrap.h"

using namespace varnel;

namespace {

using K = OptionKind;

// The names are picked to collide: three options begin with --gain, and --quiet-gate is both an
// option and a prefix of --quiet-gate-db. Renaming or reordering them changes the expected
// ambiguity messages and the help text. An option without a kind takes text.
ArgumentParser demo_parser() {
    ArgumentParser p("demo");
    p.add({.name = "--mix", .help = "the finished mix", .required = true});
    p.add({.name = "--gain-window",
           .kind = K::Real,
           .help = "ms over which the gain is measured; shorter single-band windows follow the chain"});
    p.add({.name = "--gain-smooth", .kind = K::Real});
    p.add({.name = "--bands", .kind = K::Whole, .help = "allocation bands"});
    p.add({.name = "--rule", .choices = {"energy", "sharp"}, .help = "how the leftover is shared"});
    p.add({.name = "--quiet-gate", .kind = K::Flag, .help = "gate quiet stems"});
    p.add({.name = "--quiet-gate-db", .kind = K::Real});
    // A list option gathers the value of each occurrence, where a plain option keeps the last one.
    // The placeholder replaces the LOW_RESOLUTION that would otherwise be derived from the name.
    p.add({.name = "--low-resolution", .kind = K::TextList, .placeholder = "NAME"});
    // Hidden options are left out of usage and help, yet they still parse, can be shortened and
    // are named in ambiguity messages.
    p.add({.name = "--gain-secret", .kind = K::Flag, .hidden = true});
    return p;
}

// What a parse produced, as one line: the given options in definition order,
// "error: MESSAGE" for a command-line error, or "help" for help output.
std::string outcome(const ArgumentParser& p, const std::vector<std::string>& args) {
    std::ostringstream captured;
    // Help is printed to std::cout, so it is caught here for the comparison below. The old buffer
    // has to return before captured is destroyed, or later output would go to a dead buffer.
    auto* old = std::cout.rdbuf(captured.rdbuf());
    std::string result;
    try {
        ParsedArguments a = p.parse(args);
        std::vector<std::string> parts;
        // A getter gives an empty result for an option that was not on the command line, so only
        // given options add a part. An empty text such as "--mix=" still counts as given and shows
        // as "mix=".
        if (auto v = a.text("--mix")) parts.push_back("mix=" + *v);
        // format_real writes 20 as 20.0, which is why the expected texts carry a decimal.
        if (auto v = a.real("--gain-window")) parts.push_back("gain-window=" + format_real(*v));
        if (auto v = a.real("--gain-smooth")) parts.push_back("gain-smooth=" + format_real(*v));
        if (auto v = a.whole("--bands")) parts.push_back("bands=" + std::to_string(*v));
        if (auto v = a.text("--rule")) parts.push_back("rule=" + *v);
        if (a.flag("--quiet-gate")) parts.push_back("quiet-gate");
        if (auto v = a.real("--quiet-gate-db")) parts.push_back("quiet-gate-db=" + format_real(*v));
        if (a.given("--low-resolution")) {
            std::string joined;
            for (const auto& s : a.list("--low-resolution")) joined += (joined.empty() ? "" : ",") + s;
            parts.push_back("low-resolution=" + joined);
        }
        if (a.flag("--gain-secret")) parts.push_back("gain-secret");
        for (std::size_t i = 0; i < parts.size(); ++i) result += (i ? " " : "") + parts[i];
    } catch (const CommandLineError& e) {
        result = "error: " + e.message();
        // The error must carry the program name and usage of its parser, since report() prints
        // them without having the parser at hand.
        EXPECT_EQ(e.prog(), p.prog());
        EXPECT_EQ(e.usage(), p.format_usage());
    } catch (const CleanExit&) {
        // The parser ends a help request by throwing after it has printed, so each case that
        // expects "help" also checks the complete text.
        result = "help";
        EXPECT_EQ(captured.str(), p.format_help());
    }
    std::cout.rdbuf(old);
    return result;
}

}  // namespace

TEST(ArgumentParser, ReadsCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Each argument is matched to an option before any option acts, so an ambiguous "--gain" is
    // refused even after "-h". Values are converted one by one in order, so "-h --bands x" gives
    // help while "--bands x -h" gives the error. An exact name wins over longer ones:
    // "--quiet-gate" is the flag, "--quiet-gate-d" can only be --quiet-gate-db. Whole numbers
    // beyond 64 bits are held at the nearest limit and not refused.
    const Case cases[] = {
        // Values as the next argument or attached with "=" (only the first "=" splits).
        {{"--mix", "a", "--gain-window", "20"}, "mix=a gain-window=20.0"},
        {{"--mix=a=b", "--bands=32"}, "mix=a=b bands=32"},
        {{"--mix="}, "mix="},
        {{"--mix", ""}, "mix="},
        {{"--mix", "a", "--mix", "b"}, "mix=b"},
        {{"--mix", "a", "--low-resolution", "x", "--low-res=y", "--low-resolution", "x"},
         "mix=a low-resolution=x,y,x"},
        // Prefixes: unambiguous ones, exact names over longer ones, hidden options included.
        {{"--mi", "a", "--gain-w", "20", "--b", "128"}, "mix=a gain-window=20.0 bands=128"},
        {{"--mix", "a", "--quiet-gate"}, "mix=a quiet-gate"},
        {{"--mix", "a", "--quiet-gate-d", "-40"}, "mix=a quiet-gate-db=-40.0"},
        {{"--mix", "a", "--gain-se"}, "mix=a gain-secret"},
        {{"--mix", "a", "--gain", "20"},
         "error: ambiguous option: --gain could match --gain-window, --gain-smooth, --gain-secret"},
        {{"--mix", "a", "--gain=20"},
         "error: ambiguous option: --gain=20 could match --gain-window, --gain-smooth, --gain-secret"},
        {{"--mix", "a", "--quiet"}, "error: ambiguous option: --quiet could match --quiet-gate, --quiet-gate-db"},
        // An ambiguous prefix is refused even where a value was expected, and before help.
        {{"--mix", "--gain"}, "error: ambiguous option: --gain could match --gain-window, --gain-smooth, --gain-secret"},
        {{"-h", "--gain"}, "error: ambiguous option: --gain could match --gain-window, --gain-smooth, --gain-secret"},
        // A next argument beginning with "-" is a value only when it is "-", holds a
        // space or is a plain negative decimal number.
        {{"--mix", "a", "--gain-window", "-1"}, "mix=a gain-window=-1.0"},
        {{"--mix", "a", "--gain-window", "-.5"}, "mix=a gain-window=-0.5"},
        {{"--mix", "a", "--gain-window", "-2.25"}, "mix=a gain-window=-2.25"},
        {{"--mix", "a", "--gain-window", "-1e0"}, "error: argument --gain-window: expected one argument"},
        {{"--mix", "a", "--gain-window", "-1."}, "error: argument --gain-window: expected one argument"},
        {{"--mix", "a", "--gain-window", "-inf"}, "error: argument --gain-window: expected one argument"},
        {{"--mix", "a", "--gain-window=-1e0"}, "mix=a gain-window=-1.0"},
        {{"--mix", "-"}, "mix=-"},
        {{"--mix", "-my song.wav"}, "mix=-my song.wav"},
        {{"--mix", "-song.wav"}, "error: argument --mix: expected one argument"},
        {{"--mix", "a", "--rule"}, "error: argument --rule: expected one argument"},
        // Values of the wrong kind.
        {{"--mix", "a", "--bands", "x"}, "error: argument --bands: invalid int value: 'x'"},
        {{"--mix", "a", "--bands", "32.0"}, "error: argument --bands: invalid int value: '32.0'"},
        {{"--mix", "a", "--bands", "99999999999999999999"}, "mix=a bands=9223372036854775807"},
        {{"--mix", "a", "--bands", "-99999999999999999999"}, "mix=a bands=-9223372036854775808"},
        {{"--mix", "a", "--gain-window", "x"}, "error: argument --gain-window: invalid float value: 'x'"},
        {{"--mix", "a", "--gain-window", "it's"}, "error: argument --gain-window: invalid float value: \"it's\""},
        {{"--mix", "a", "--rule", "x"},
         "error: argument --rule: invalid choice: 'x' (choose from 'energy', 'sharp')"},
        {{"--mix", "a", "--quiet-gate=x"}, "error: argument --quiet-gate: ignored explicit argument 'x'"},
        {{"--mix", "a", "--quiet-gate="}, "error: argument --quiet-gate: ignored explicit argument ''"},
        {{"--mix", "a", "-hx"}, "error: argument -h/--help: ignored explicit argument 'x'"},
        // Missing and extra arguments; the first error in command-line order wins,
        // then a missing required option, then unrecognized arguments.
        {{}, "error: the following arguments are required: --mix"},
        {{"-x", "y"}, "error: the following arguments are required: --mix"},
        {{"--bands", "x"}, "error: argument --bands: invalid int value: 'x'"},
        {{"x", "--mix", "a", "y"}, "error: unrecognized arguments: x y"},
        {{"--mix", "a", "--nope=1", "v", "-q"}, "error: unrecognized arguments: --nope=1 v -q"},
        {{"--mix", "a", "--", "--bands"}, "error: unrecognized arguments: --bands"},
        {{"--mix", "--", "a"}, "error: argument --mix: expected one argument"},
        // Help ends the parse where it stands: earlier errors still win.
        {{"--mix", "a", "--he"}, "help"},
        {{"-h", "--bands", "x"}, "help"},
        {{"--help", "unknown"}, "help"},
        {{"--bands", "x", "-h"}, "error: argument --bands: invalid int value: 'x'"},
    };
    // One parser serves all cases, so a parse must not leave anything behind that changes the next
    // one.
    const ArgumentParser p = demo_parser();
    for (const auto& c : cases) {
        std::string line;
        // The brackets make empty arguments and blanks inside arguments visible in a failure
        // message.
        for (const auto& a : c.args) line += "[" + a + "] ";
        EXPECT_EQ(outcome(p, c.args), c.expected) << line;
    }
}

TEST(ArgumentParser, ErrorShowsUsageThenProgramAndMessage) {
    const ArgumentParser p = demo_parser();
    std::ostringstream err;
    // parse() only throws; the text is written by report(). The exact comparison at the end would
    // also show anything that parse() itself had printed.
    auto* old = std::cerr.rdbuf(err.rdbuf());
    try {
        p.parse({});
        // Without this the test would pass unnoticed if the missing --mix were accepted.
        ADD_FAILURE() << "expected a command-line error";
    } catch (const CommandLineError& e) {
        EXPECT_EQ(e.status(), 2);
        e.report();
    }
    std::cerr.rdbuf(old);
    EXPECT_EQ(err.str(), p.format_usage() + "demo: error: the following arguments are required: --mix\n");
}

TEST(ArgumentParser, UsageAndHelpLayout) {
    // A placeholder is the option name in capitals with underscores, or the choices in braces.
    // Help shares a line with its entry only if two blanks fit before column 24: "  --rule
    // {energy,sharp}" is 23 wide, so its help moves to the next line, while "  --bands BANDS" at
    // 15 keeps it. Options without help text show just their entry.
    const ArgumentParser p = demo_parser();
    // The usage wraps under the program name; the hidden option is left out,
    // the required one has no brackets.
    EXPECT_EQ(p.format_usage(),
              "usage: demo [-h] --mix MIX [--gain-window GAIN_WINDOW]\n"
              "            [--gain-smooth GAIN_SMOOTH] [--bands BANDS]\n"
              "            [--rule {energy,sharp}] [--quiet-gate]\n"
              "            [--quiet-gate-db QUIET_GATE_DB] [--low-resolution NAME]\n");
    // Help texts start in column 24 and wrap at 78 columns, breaking after a
    // hyphen inside a word when that fills the line better.
    EXPECT_EQ(p.format_help(),
              p.format_usage() +
                  "\n"
                  "options:\n"
                  "  -h, --help            show this help message and exit\n"
                  "  --mix MIX             the finished mix\n"
                  "  --gain-window GAIN_WINDOW\n"
                  "                        ms over which the gain is measured; shorter single-\n"
                  "                        band windows follow the chain\n"
                  "  --gain-smooth GAIN_SMOOTH\n"
                  "  --bands BANDS         allocation bands\n"
                  "  --rule {energy,sharp}\n"
                  "                        how the leftover is shared\n"
                  "  --quiet-gate          gate quiet stems\n"
                  "  --quiet-gate-db QUIET_GATE_DB\n"
                  "  --low-resolution NAME\n");

    // A short parser: everything on one line, help column right after the longest entry.
    ArgumentParser small("tiny");
    small.add({.name = "--in", .help = "input"});
    // The longest entry, "  -h, --help", is 12 wide; with two blanks the help column becomes 14
    // here in place of 24.
    EXPECT_EQ(small.format_help(),
              "usage: tiny [-h] [--in IN]\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n"
              "  --in IN     input\n");

    // A program name that takes most of the line gets a line of its own.
    const std::string long_name(56, 'p');
    // "usage: " and 56 letters fill 63 columns. Aligning the options behind the name would leave
    // about 14, too few for "[--first-option FIRST_OPTION]", so they start on a new line under the
    // name's first letter.
    ArgumentParser wide(long_name);
    for (const char* n : {"--first-option", "--second-option", "--third-option"}) wide.add({.name = n});
    EXPECT_EQ(wide.format_usage(),
              "usage: " + long_name +
                  "\n"
                  "       [-h] [--first-option FIRST_OPTION] [--second-option SECOND_OPTION]\n"
                  "       [--third-option THIRD_OPTION]\n");
}

TEST(ArgumentParser, ValueConversions) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Real {
        const char* text;
        std::optional<double> value;
    };
    // Blanks around a number are dropped, and an underscore is accepted only between two digits.
    // Overflow is no failure: 1e400 becomes infinity. The whole text has to be a number, so
    // "1.5f", "infin" and hexadecimal "0x10" give no value.
    const Real reals[] = {
        {"30", 30.0},        {" 2.5\t", 2.5},    {"-0.5", -0.5},     {".5", 0.5},        {"5.", 5.0},
        {"1e-05", 1e-05},    {"1E+16", 1e16},    {"+3", 3.0},        {"1_000.000_5", 1000.0005},
        {"1e1_0", 1e10},     {"1e400", inf},     {"inf", inf},       {"-Infinity", -inf}, {"iNF", inf},
        {"", std::nullopt},  {" ", std::nullopt}, {"1_", std::nullopt}, {"_1", std::nullopt},
        {"1__0", std::nullopt}, {"1_.5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
        {".", std::nullopt}, {"e5", std::nullopt}, {"0x10", std::nullopt}, {"1.5f", std::nullopt},
        {"1 2", std::nullopt}, {"infin", std::nullopt}, {"nan(1)", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : reals) {
        auto v = parse_real_text(c.text);
        // ASSERT stops here on a mismatch, so that below both optionals are known to hold a value
        // when v does.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << "'" << c.text << "'";
        if (v) {
            EXPECT_EQ(*v, *c.value) << c.text;
        }
    }
    // NaN is unequal to itself, so these texts cannot be in the table above, which compares with
    // ==.
    for (const char* t : {"nan", "NaN", "-nan", "+NAN", " nan "}) {
        auto v = parse_real_text(t);
        ASSERT_TRUE(v) << t;
        EXPECT_TRUE(std::isnan(*v)) << t;
    }
    // Correct rounding of a decimal text.
    EXPECT_EQ(*parse_real_text("0.1"), 0.1);

    struct Whole {
        const char* text;
        std::optional<int64_t> value;
    };
    // Out-of-range numbers take the nearest limit: 9223372036854775808 is one too large and gives
    // the maximum, while the same digits with a minus are exactly the minimum. Leading zeros do
    // not mean octal. Text that would need a fraction or an exponent is refused, even where the
    // value is whole, as in "1.0" and "1e3".
    const Whole wholes[] = {
        {"32", 32},
        {" +128\n", 128},
        {"-5", -5},
        {"007", 7},
        {"1_000", 1000},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-100000000000000000000000", std::numeric_limits<int64_t>::min()},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"_1", std::nullopt},
        {"1__0", std::nullopt},
        {"0x10", std::nullopt},
    };
    // Comparing the optionals covers both a wrong value and a value where none is expected.
    for (const auto& c : wholes) EXPECT_EQ(parse_whole_text(c.text), c.value) << "'" << c.text << "'";

    struct Negative {
        const char* text;
        bool expected;
    };
    // This test is narrower than the number parser: it takes digits with an optional fraction that
    // has digits of its own, and no exponent. "-1." and "-1e0" therefore look like options when
    // they stand alone, although "--gain-window=-1e0" is read as -1.
    const Negative negatives[] = {
        {"-1", true},   {"-007", true},  {"-.5", true},  {"-1.25", true}, {"-", false},  {"-1.", false},
        {"-1e0", false}, {"--1", false}, {"-inf", false}, {"-1a", false}, {"1", false},  {"-.", false},
    };
    for (const auto& c : negatives) EXPECT_EQ(looks_like_negative_number(c.text), c.expected) << c.text;
}

TEST(ArgumentParser, MessageQuotingAndWrapping) {
    // Single quotes are the default. A text with a single quote but no double quote gets double
    // quotes; one with both keeps single quotes outside and escapes those inside.
    EXPECT_EQ(quote_for_message("x"), "'x'");
    EXPECT_EQ(quote_for_message("it's"), "\"it's\"");
    EXPECT_EQ(quote_for_message("a'b\"c"), "'a\\'b\"c'");
    // Backslashes, line breaks and control characters are escaped, so a message stays on one line.
    // Printable characters beyond ASCII are kept as they are.
    EXPECT_EQ(quote_for_message("a\\b\n\x01"), "'a\\\\b\\n\\x01'");
    EXPECT_EQ(quote_for_message("Caf\xC3\xA9"), "'Caf\xC3\xA9'");

    using Lines = std::vector<std::string>;
    // Blanks collapse; lines break between words, or after a hyphen between letters.
    EXPECT_EQ(wrap_words("  one   two\tthree  ", 9), (Lines{"one two", "three"}));
    // "see the single-" takes 15 columns; "band" would make it 19, over the limit of 18, so the
    // line ends at the hyphen.
    EXPECT_EQ(wrap_words("see the single-band model", 18), (Lines{"see the single-", "band model"}));
    // The two leading hyphens offer no break, the one after "gain" does: "use --gain-" is 11 wide
    // and fits in 12.
    EXPECT_EQ(wrap_words("use --gain-attack here", 12), (Lines{"use --gain-", "attack here"}));
    // No break after a hyphen that follows a digit or starts a word.
    EXPECT_EQ(wrap_words("value -1 = x2-band", 12), (Lines{"value -1 =", "x2-band"}));
    // Widths count code points: the dash is one column.
    EXPECT_EQ(wrap_words("only \xE2\x80\x94 the app", 10), (Lines{"only \xE2\x80\x94 the", "app"}));
    // A word longer than a line is cut, after its last fitting hyphen when there is one.
    EXPECT_EQ(wrap_words("abcdefghij", 4), (Lines{"abcd", "efgh", "ij"}));
    // The hyphen follows a digit and is no ordinary break, but the word is longer than a line and
    // has to be cut somewhere. "12-" goes first, then the eight digits are cut into five and
    // three.
    EXPECT_EQ(wrap_words("12-34567890", 5), (Lines{"12-", "34567", "890"}));
    // Text of blanks alone gives no lines at all, not one empty line.
    EXPECT_EQ(wrap_words("   ", 10), Lines{});
}
