/*
 * Checks two command lines: a full one with many settings, and a short shipped one that rewrites
 * its arguments into a list for the full parser. Some tests inspect the parsed settings or the
 * rewritten list directly; others run an entry point and compare exit status, standard output and
 * standard error. The shipped path parses first, adds a fixed profile for processing runs and
 * hands the list on, so an error can come from either stage and carries that stage's usage and
 * program name. Messages are compared verbatim, so a change of wording or spacing breaks them.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "driver/cli.h"
#include "driver/entry.h"
#include "platform/process.h"
#include "support/spawn.h"
#include "support/reference.h"

using namespace varnel;
using varnel::testing::call;
using Strings = std::vector<std::string>;

namespace {

using varnel::testing::kShippedUsage;

// Compared element by element with the forwarded list, so both the order and the exact number
// texts matter: 30 here, not 30.0 as for the reals a user passes.
const Strings kProfile = {"--gain-model", "single-band", "--allocation", "candidate14", "--bands", "128",
                          "--gain-window", "30", "--gain-smooth", "120", "--alloc-window", "5",
                          "--rule", "energy", "--tap-gain", "shared"};

// Gets the usage text from the error object: full_command_line_error throws, and the message
// passed to it is dropped because only usage() is returned.
std::string full_usage() {
    try {
        full_command_line_error("unused");
    } catch (const CommandLineError& e) {
        return e.usage();
    }
    // Reached only if nothing is thrown; the empty string then fails the check in
    // RefusalsInTheirOrder that usage starts with the program name.
    return {};
}

std::string describe(const Strings& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "] ";
    return s;
}

// The first list is taken by value and extended as a copy, so shared lists such as processing stay
// unchanged for the next case.
Strings concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(FullCommandLine, SettingsAndFillIns) {
    const Args none = parse_full_command_line({});
    EXPECT_EQ(none.bands, 128);
    EXPECT_EQ(none.gain_smooth, 120.0);
    EXPECT_EQ(none.allocation, "fixed");
    EXPECT_EQ(none.gain_model, "multiband");
    EXPECT_EQ(none.project, ".");
    EXPECT_FALSE(none.mix || none.taps || none.out || none.excerpt_start || none.excerpt_len);

    // Prefixes, hidden options, values beginning with "-", attached values.
    const Args a = parse_full_command_line({"--mi", "-", "--gain-w", "20", "--gain-lookahead", "-1", "--bands=32",
                                            "--low-res", "Kick", "--low-resolution=Snare", "--strict", "--progress",
                                            "--allocation", "fixed", "--gain-smooth", "0", "--quiet-gate-db", "-.5",
                                            "--excerpt-start=-1e0", "--excerpt-len", "30", "--gain-model",
                                            "single-band", "--rule", "energy", "--tap-gain", "shared"});
    EXPECT_EQ(a.mix, "-");
    EXPECT_EQ(a.gain_window, 20.0);
    // -1 and -.5 have the shape of a negative number and are accepted as separate arguments; -1e0
    // does not, so it must be attached, as in --excerpt-start=-1e0. A lookahead of -1 passes
    // validation, while 0 is refused as gain ballistics.
    EXPECT_EQ(a.gain_lookahead, -1.0);
    EXPECT_EQ(a.bands, 32);
    // Each use adds a name, in command-line order, for the shortened spelling as well as the full
    // one.
    EXPECT_EQ(a.low_resolution, (Strings{"Kick", "Snare"}));
    EXPECT_TRUE(a.strict_inputs);
    EXPECT_TRUE(a.progress_json);
    EXPECT_EQ(a.gain_smooth, 0.0);
    EXPECT_EQ(a.quiet_gate_db, -0.5);
    EXPECT_EQ(a.excerpt_start, -1.0);
    EXPECT_EQ(a.excerpt_len, 30.0);
    EXPECT_EQ(a.gain_model, "single-band");

    // Options that have no effect still take their values.
    const Args b = parse_full_command_line({"--sharpness", "2", "--tail-hold", "inf", "--priority-share", "nan",
                                            "--suggest-excerpt", " 1_5 ", "--any-channels", "--write-null",
                                            "--no-report", "--project", "p", "--gain-attack", "0"});
    EXPECT_EQ(b.sharpness, 2.0);
    EXPECT_TRUE(std::isinf(b.tail_hold));
    EXPECT_TRUE(std::isnan(b.priority_share));
    // Surrounding spaces and an underscore between digits are allowed, so 1_5 reads as 15.
    EXPECT_EQ(b.suggest_excerpt, 15.0);
    EXPECT_TRUE(b.any_channels && b.write_null && b.no_report);
    EXPECT_EQ(b.project, "p");
}

// Band counts too large for 64 bits must still keep their sign: the huge negative one is refused
// as below two, the huge positive one as an unsupported count.
TEST(FullCommandLine, RefusalsInTheirOrder) {
    struct Case {
        Strings args;
        std::string message;
    };
    const std::string unsupported = "single-band mode does not support ";
    const std::string timing = "single-band timing values must be finite and nonnegative, with positive windows";
    // The stages run in the order of the table, and the first refusal ends the run. With --bands
    // 64, --rule sharp and --gain-window 0, three settings are refusable, yet only the bands are
    // reported. Kick with candidate14 and --rule tail reports the rule; Kick with candidate14 and
    // a zero window reports the low-resolution conflict before the timing.
    const Case cases[] = {
        // The parser's own refusals.
        {{"--gain", "20"},
         "ambiguous option: --gain could match --gain-model, --gain-window, --gain-smooth, --gain-attack, "
         "--gain-release, --gain-lookahead"},
        {{"--gain-lookahead", "-1e0"}, "argument --gain-lookahead: expected one argument"},
        {{"--mix", "a.wav", "b.wav"}, "unrecognized arguments: b.wav"},
        {{"--stereo-link", "on"}, "argument --stereo-link: invalid choice: 'on' (choose from 'off', 'mid', 'max')"},
        {{"--allocation", "c14"}, "argument --allocation: invalid choice: 'c14' (choose from 'fixed', 'candidate14')"},
        {{"--bands", "32.0"}, "argument --bands: invalid int value: '32.0'"},
        {{"--alloc-window", "five"}, "argument --alloc-window: invalid float value: 'five'"},
        // Bands come first, whatever else is wrong.
        {{"--bands", "1"}, "--bands must be at least2"},
        {{"--bands", "0"}, "--bands must be at least2"},
        {{"--bands", "-99999999999999999999"}, "--bands must be at least2"},
        {{"--bands", "64", "--rule", "sharp", "--gain-window", "0"}, "single-band allocation requires --bands32 or128"},
        {{"--bands", "99999999999999999999"}, "single-band allocation requires --bands32 or128"},
        // The unsupported settings, listed in their own order, ballistics once.
        {{"--rule", "sharp", "--tap-gain", "per"}, unsupported + "--tap-gain, --rule"},
        {{"--sink", "s", "--quiet-gate", "--rule", "lsq", "--gain-release", "5", "--band-couple", "0.5",
          "--stereo-link", "mid", "--tap-gain", "joint", "--priority", "p", "--gain-attack", "5"},
         unsupported + "--tap-gain, --stereo-link, --band-couple, gain ballistics, --rule, --quiet-gate, "
                       "--priority/--sink"},
        {{"--gain-lookahead", "0"}, unsupported + "gain ballistics"},
        {{"--gain-attack", "nan"}, unsupported + "gain ballistics"},
        {{"--band-couple", "nan"}, unsupported + "--band-couple"},
        {{"--priority", "Vox"}, unsupported + "--priority/--sink"},
        {{"--sink", "Pad"}, unsupported + "--priority/--sink"},
        {{"--suggest-excerpt", "30", "--rule", "sharp"}, unsupported + "--rule"},
        {{"--low-resolution", "Kick", "--allocation", "candidate14", "--rule", "tail"}, unsupported + "--rule"},
        {{"--allocation", "candidate14", "--low-resolution", "Kick", "--gain-window", "0"},
         "candidate14 allocation does not use manual low-resolution tracks"},
        // The timing values.
        {{"--gain-smooth", "-1"}, timing},
        {{"--gain-window", "0"}, timing},
        {{"--alloc-window", "inf"}, timing},
        {{"--gain-window", "nan"}, timing},
        {{"--gain-smooth=-inf"}, timing},
        {{"--alloc-window", "-0.0"}, timing},
    };
    const std::string prog = program_name();
    const std::string usage = full_usage();
    // rfind with position 0 asks whether the text starts this way. It is an ASSERT because the
    // expected messages below are built on usage.
    ASSERT_EQ(usage.rfind("usage: " + prog + " [-h] [--mix MIX]", 0), 0u) << usage;
    for (const auto& c : cases) {
        auto o = call(&varnel::main, c.args);
        EXPECT_EQ(o.status, 2) << describe(c.args);
        EXPECT_EQ(o.out, "") << describe(c.args);
        EXPECT_EQ(o.err, usage + prog + ": error: " + c.message + "\n") << describe(c.args);
    }
}

TEST(FullCommandLine, HelpListsTheShownOptionsAndEndsTheRun) {
    // Help ends the run before validation would refuse anything.
    auto o = call(&varnel::main, {"--rule", "sharp", "--he"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind(full_usage() + "\noptions:\n  -h, --help            show this help message and exit\n", 0),
              0u);

    Strings listed;
    std::istringstream lines(o.out.substr(o.out.find("\noptions:\n")));
    // Entries begin with two spaces and two dashes; wrapped descriptions are indented further and
    // -h has a single dash, so neither is collected. For --bands BANDS the first space after
    // position 2 is at 9, which leaves seven characters. A flag alone on its line has no such
    // space, and substr then takes the rest.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  --", 0) == 0) listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    const Strings expected = {
        "--mix", "--taps", "--out", "--project", "--gain-model", "--bands", "--low-resolution", "--gain-window",
        "--gain-smooth", "--gain-attack", "--gain-release", "--gain-lookahead", "--stereo-link", "--band-couple",
        "--rule", "--sharpness", "--tilt", "--bound", "--tail-strength", "--tail-hold", "--quiet-gate",
        "--quiet-gate-db", "--tap-gain", "--tap-bound", "--joint-ridge", "--joint-hop", "--excerpt-start",
        "--excerpt-len", "--any-channels", "--suggest-excerpt", "--write-null", "--no-report", "--alloc-window",
        "--priority", "--priority-share", "--sink"};
    EXPECT_EQ(listed, expected);
    // These options still parse, as --allocation does in the tests above, but neither the usage
    // text nor the list names them.
    for (const char* absent : {"--allocation", "--strict-inputs", "--progress-json"})
        EXPECT_EQ(o.out.find(absent), std::string::npos) << absent;

    // Placeholders, entries without a description, help texts kept as written.
    for (const char* part : {
             "  --sharpness SHARPNESS\n  --tilt TILT\n  --bound BOUND\n",
             "  --low-resolution NAME\n",
             "  --stereo-link {off,mid,max}\n",
             "  --gain-model {multiband,single-band}\n",
             "  --tap-gain {shared,per,hybrid,sidechain,joint}\n",
             "  --quiet-gate          experimental:",
             "  --bands BANDS         allocation bands; default32 for legacy,128 for single-\n"
             "                        band\n",
             "Diagnostic only \xE2\x80\x94 the app does not ship it.\n",
         })
        EXPECT_NE(o.out.find(part), std::string::npos) << part;
}

TEST(ShippedCommandLine, ForwardedArguments) {
    struct Case {
        Strings shipped;
        Strings forwarded;
    };
    const Strings processing = {"--mix", "m.wav", "--taps", "t", "--out", "o"};
    // Reals are parsed and written anew, not copied: 30 becomes 30.0 and 1e-5 becomes 1e-05.
    // Attached forms are split, so --mix=-a.wav becomes --mix and -a.wav. A suggestion length
    // above zero selects the short list; otherwise the suggestion itself is dropped and the
    // profile goes in.
    const Case cases[] = {
        {concat(processing, {"--excerpt-len", "30", "--progress-json"}),
         concat(concat(processing, kProfile), {"--excerpt-len", "30.0", "--progress-json"})},
        // Excerpt suggestion: only the mix and the length go through.
        {concat(processing, {"--suggest-excerpt", "20", "--progress-json", "--strict-inputs", "--excerpt-len", "5"}),
         {"--mix", "m.wav", "--suggest-excerpt", "20.0"}},
        {{"--mix", "m.wav", "--sug", "7.5"}, {"--mix", "m.wav", "--suggest-excerpt", "7.5"}},
        // Zero, negative or not-a-number: a processing run.
        {concat(processing, {"--suggest-excerpt", "0"}), concat(processing, kProfile)},
        {concat(processing, {"--suggest-excerpt", "-1"}), concat(processing, kProfile)},
        {concat(processing, {"--suggest-excerpt", "nan"}), concat(processing, kProfile)},
        // Fixed order of what follows the profile, texts of reals in their shortest form.
        {concat(processing, {"--progress-json", "--no-report", "--excerpt-len", "1e-5", "--strict-inputs",
                             "--excerpt-start", "0"}),
         concat(concat(processing, kProfile), {"--excerpt-start", "0.0", "--excerpt-len", "1e-05", "--strict-inputs",
                                               "--no-report", "--progress-json"})},
        {{"--mix=-a.wav", "--taps=t", "--out=o", "--excerpt-start=-inf"},
         concat(concat({"--mix", "-a.wav", "--taps", "t", "--out", "o"}, kProfile), {"--excerpt-start", "-inf"})},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded_arguments(c.shipped), c.forwarded) << describe(c.shipped);

    // The fixed profile always passes the full validation.
    const Args a = parse_full_command_line(forwarded_arguments(concat(processing, {"--excerpt-start", "1.5"})));
    // Reads the rewritten list back through the full parser, so the profile's texts are checked
    // for their values and for passing validation.
    EXPECT_EQ(a.allocation, "candidate14");
    EXPECT_EQ(a.bands, 128);
    EXPECT_EQ(a.gain_window, 30.0);
    EXPECT_EQ(a.gain_smooth, 120.0);
    EXPECT_EQ(a.alloc_window, 5.0);
    EXPECT_EQ(a.excerpt_start, 1.5);
}

TEST(ShippedCommandLine, Refusals) {
    struct Case {
        Strings shipped;
        std::string message;
    };
    // An empty value counts as missing, whether given as a separate argument or after the equals
    // sign. A suggestion of -1 does not select the suggestion run, so --taps and --out are still
    // required. --bands is unknown to this parser although the profile sets it.
    const Case cases[] = {
        {{}, "the following arguments are required: --mix"},
        {{"--mix", "m"}, "--taps and --out are required for processing"},
        {{"--mix", "m", "--taps", "", "--out", "o"}, "--taps and --out are required for processing"},
        {{"--mix", "m", "--taps", "t", "--out="}, "--taps and --out are required for processing"},
        {{"--mix", "m", "--suggest-excerpt", "-1"}, "--taps and --out are required for processing"},
        {{"--mix", "m", "--taps", "t", "--out", "o", "--bands", "32"}, "unrecognized arguments: --bands 32"},
        {{"--mix", "m", "--ex", "1"}, "ambiguous option: --ex could match --excerpt-start, --excerpt-len"},
        {{"--mix", "m", "--suggest-excerpt", "x"}, "argument --suggest-excerpt: invalid float value: 'x'"},
        {{"--mix"}, "argument --mix: expected one argument"},
    };
    for (const auto& c : cases) {
        auto o = call(&varnel::shipping_main, c.shipped);
        EXPECT_EQ(o.status, 2) << describe(c.shipped);
        EXPECT_EQ(o.out, "") << describe(c.shipped);
        EXPECT_EQ(o.err, std::string(kShippedUsage) + "VARNEL Engine: error: " + c.message + "\n")
            << describe(c.shipped);
    }

    // A forwarded value that the full parser reads as an option fails in main,
    // under the full parser's own program name.
    const std::string prog = program_name();
    // The shipped parser accepts both values because they are attached, but rewriting separates
    // option and value. The full parser then takes -a.wav or -1e-05 for an option, neither having
    // the shape of a plain negative number, and finds no value.
    for (const Strings& shipped : {Strings{"--mix=-a.wav", "--taps", "t", "--out", "o"},
                                   Strings{"--mix", "m", "--taps", "t", "--out", "o", "--excerpt-len=-1e-05"}}) {
        auto o = call(&varnel::shipping_main, shipped);
        EXPECT_EQ(o.status, 2) << describe(shipped);
        // The first list begins with the attached --mix=-a.wav, not a bare --mix, so this picks
        // the option that is refused in each list.
        const std::string option = shipped[0] == "--mix" ? "--excerpt-len" : "--mix";
        EXPECT_EQ(o.err, full_usage() + prog + ": error: argument " + option + ": expected one argument\n");
    }
}

TEST(ShippedCommandLine, Help) {
    // Help takes effect before the check for --taps and --out, whose absence would otherwise end
    // the run with status 2.
    auto o = call(&varnel::shipping_main, {"--mix", "m", "-h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // --strict-inputs and --progress-json are listed here, although the full parser's help leaves
    // them out.
    EXPECT_EQ(o.out, std::string(kShippedUsage) +
                         "\n"
                         "options:\n"
                         "  -h, --help            show this help message and exit\n"
                         "  --mix MIX\n"
                         "  --taps TAPS\n"
                         "  --out OUT\n"
                         "  --excerpt-start EXCERPT_START\n"
                         "  --excerpt-len EXCERPT_LEN\n"
                         "  --suggest-excerpt SUGGEST_EXCERPT\n"
                         "  --strict-inputs\n"
                         "  --no-report\n"
                         "  --progress-json\n");
}
