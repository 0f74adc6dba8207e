/*
 * Turns command-line words into a checked settings record and starts the run with it. There are
 * two ways in: the full command line is parsed, copied over the defaults of Args and validated,
 * while the short one is first rewritten as a list of full command-line words and then takes that
 * same path. A short command line is therefore parsed twice, and its numbers travel between the
 * two parsers as text. Option names are plain strings repeated in the parsers, the copying step
 * and the rewriting step, so renaming one means changing each place.
 */
#include "driver/cli.h"

#include <cmath>

#include "core/errors.h"
#include "driver/entry.h"
#include "driver/run.h"
#include "platform/arg_parser.h"
#include "platform/format.h"
#include "platform/process.h"

namespace varnel {

namespace {

using K = OptionKind;

// The full command line, in the order of its usage line and help. Most of these
// options belong to methods this engine does not run; they are still accepted
// so that validation can refuse them by name.
ArgumentParser full_parser() {
    // No default is declared on any option here. Defaults live in the initialisers of Args and in
    // validate, so figures quoted in help texts, such as 0.85 for --tail-strength or 400 for
    // --tail-hold, have to be kept in step with Args by hand.
    ArgumentParser p(program_name());
    p.add({.name = "--mix",
           .help = "the finished mix. Found automatically if there is exactly one audio file in the mix folder."});
    p.add({.name = "--taps", .help = "folder of taps. Found automatically."});
    p.add({.name = "--out", .help = "where the stems go. Defaults to <project>/out."});
    p.add({.name = "--project", .help = "folder holding your mix and taps folders"});
    p.add({.name = "--gain-model",
           .choices = {"multiband", "single-band"},
           .help = "shared gain model (legacy default: multiband)"});
    p.add({.name = "--bands", .kind = K::Whole, .help = "allocation bands; default32 for legacy,128 for single-band"});
    // Although hidden, this option is part of the profile that forwarded_arguments passes on, so
    // the spelling "candidate14" must stay the same here, there and in validate.
    p.add({.name = "--allocation", .choices = {"fixed", "candidate14"}, .hidden = true});
    p.add({.name = "--low-resolution",
           .kind = K::TextList,
           .placeholder = "NAME",
           .help = "exact tap basename to allocate with32-band evidence in single-band mode; repeatable"});
    p.add({.name = "--gain-window",
           .kind = K::Real,
           .help = "ms over which each band's gain is measured. Smaller tracks the chain more closely but can "
                   "start to distort. Try 0.5 to 5."});
    p.add({.name = "--gain-smooth",
           .kind = K::Real,
           .help = "ms of smoothing on the gain curve itself. This is what stops crackle. 0 disables. Ignored "
                   "when --gain-attack and --gain-release are both set."});
    p.add({.name = "--gain-attack",
           .kind = K::Real,
           .help = "ms attack for log-gain ballistics. 0 keeps the v0.1 box smoother. Fast when G is falling."});
    p.add({.name = "--gain-release",
           .kind = K::Real,
           .help = "ms release for log-gain ballistics. 0 keeps the v0.1 box smoother. Slow when G is rising."});
    p.add({.name = "--gain-lookahead",
           .kind = K::Real,
           .help = "ms look-ahead for ballistics. -1 = attack time, 0 = causal / no shift."});
    p.add({.name = "--stereo-link",
           .choices = {"off", "mid", "max"},
           .help = "off: independent L/R gains (v0.1). mid: one G from the mid signal, applied to both. max: "
                   "per-channel G, then the more reduced wins."});
    p.add({.name = "--band-couple",
           .kind = K::Real,
           .help = "0..1 mix of each band's G with its neighbours. 0 is v0.1 (independent bands)."});
    p.add({.name = "--rule",
           .choices = {"energy", "sharp", "corr", "scorr", "lsq", "tail"},
           .help = "how the leftover is allocated. tail = experimental last-transient owns soft leftover"});
    p.add({.name = "--sharpness", .kind = K::Real});
    p.add({.name = "--tilt", .kind = K::Real});
    p.add({.name = "--bound", .kind = K::Real});
    p.add({.name = "--tail-strength",
           .kind = K::Real,
           .help = "for --rule tail: 0 = pure energy, 1 = full last-owner on detected tails (default 0.85)"});
    p.add({.name = "--tail-hold", .kind = K::Real, .help = "for --rule tail: ms a hit keeps ownership (default 400)"});
    p.add({.name = "--quiet-gate",
           .kind = K::Flag,
           .help = "experimental: stems far below the loudest tap get zero leftover weight (keeps silent "
                   "sections silent)"});
    p.add({.name = "--quiet-gate-db",
           .kind = K::Real,
           .help = "with --quiet-gate: dB below the loudest tap to treat as silent (default -40)"});
    p.add({.name = "--tap-gain",
           .choices = {"shared", "per", "hybrid", "sidechain", "joint"},
           .help = "shared: one gain for all taps (legacy). per/hybrid: regress mix onto each tap (measured: "
                   "worse). sidechain: remap each tap through the shared gain curve using that tap's own level as "
                   "detector (solo-dynamics correction). joint: experimental regularised multivariate gain fit."});
    p.add({.name = "--tap-bound", .kind = K::Real, .help = "for hybrid/sidechain: max correction ratio"});
    p.add({.name = "--joint-ridge", .kind = K::Real, .help = "for joint tap-gain: strength of the shared-gain prior"});
    p.add({.name = "--joint-hop", .kind = K::Real, .help = "for joint tap-gain: control-rate hop in ms"});
    p.add({.name = "--excerpt-start",
           .kind = K::Real,
           .help = "demo mode: start of the printed excerpt in seconds"});
    p.add({.name = "--excerpt-len",
           .kind = K::Real,
           .help = "demo mode: length of the printed excerpt in seconds. Adds up to 2 s of pre-roll so the gain "
                   "model is warmed up, then trims it before writing."});
    p.add({.name = "--any-channels", .kind = K::Flag, .help = "allow non-stereo input (surround is untested)"});
    p.add({.name = "--strict-inputs", .kind = K::Flag, .hidden = true});
    p.add({.name = "--suggest-excerpt",
           .kind = K::Real,
           .help = "analyse the mix only: print a musical excerpt of about this many seconds (whole bars) and "
                   "exit"});
    // The three escapes are the UTF-8 bytes of a dash. A hex escape swallows every hex digit that
    // follows it, so the space after the last one must stay.
    p.add({.name = "--write-null",
           .kind = K::Flag,
           .help = "also write _NULL_RESIDUAL.wav next to the stems. Diagnostic only \xE2\x80\x94 the app does "
                   "not ship it."});
    p.add({.name = "--no-report", .kind = K::Flag, .help = "skip the contamination report"});
    p.add({.name = "--progress-json", .kind = K::Flag, .hidden = true});
    p.add({.name = "--alloc-window", .kind = K::Real, .help = "ms over which the leftover is shared out"});
    p.add({.name = "--priority",
           .kind = K::TextList,
           .help = "tap name (or unique substring) to protect: gets less leftover so soloing it stays cleaner. "
                   "Repeatable for a duet. Other stems (or --sink) absorb what heroes refuse."});
    p.add({.name = "--priority-share",
           .kind = K::Real,
           .help = "fraction of each hero's normal leftover weight to keep (0 = none / cleanest solo, 1 = no "
                   "priority). Default 0. The pellow app uses 0.25."});
    p.add({.name = "--sink",
           .kind = K::TextList,
           .help = "tap name/substring that may absorb leftover the hero stem(s) refuse. Repeatable. If omitted, "
                   "all non-hero stems share it."});
    return p;
}

// Accepts the short command line. Only --mix is marked required, since a --suggest-excerpt run
// needs neither --taps nor --out; forwarded_arguments demands those two itself once it knows that
// the run is a processing one.
ArgumentParser shipped_parser() {
    ArgumentParser p("VARNEL Engine");
    p.add({.name = "--mix", .required = true});
    p.add({.name = "--taps"});
    p.add({.name = "--out"});
    p.add({.name = "--excerpt-start", .kind = K::Real});
    p.add({.name = "--excerpt-len", .kind = K::Real});
    p.add({.name = "--suggest-excerpt", .kind = K::Real});
    p.add({.name = "--strict-inputs", .kind = K::Flag});
    p.add({.name = "--no-report", .kind = K::Flag});
    p.add({.name = "--progress-json", .kind = K::Flag});
    return p;
}

// Copies what was given into the settings; what was not given keeps its default.
Args settings_from(const ParsedArguments& a) {
    Args s;
    // Both helpers write only when the option was given, so an absent option leaves the
    // initialiser of Args standing. Without --alloc-window, for example, alloc_window stays 5.0.
    auto text = [&](const char* name, std::string& field) {
        if (auto v = a.text(name)) field = *v;
    };
    auto real = [&](const char* name, double& field) {
        if (auto v = a.real(name)) field = *v;
    };
    // Fields that are optional in Args take the parser's answer whole, so "not given" remains
    // distinguishable from any value. For bands and gain_smooth, validate settles that state
    // afterwards; the excerpt fields keep it.
    s.mix = a.text("--mix");
    s.taps = a.text("--taps");
    s.out = a.text("--out");
    text("--project", s.project);
    text("--gain-model", s.gain_model);
    s.bands = a.whole("--bands");
    text("--allocation", s.allocation);
    s.low_resolution = a.list("--low-resolution");
    real("--gain-window", s.gain_window);
    s.gain_smooth = a.real("--gain-smooth");
    real("--gain-attack", s.gain_attack);
    real("--gain-release", s.gain_release);
    real("--gain-lookahead", s.gain_lookahead);
    text("--stereo-link", s.stereo_link);
    real("--band-couple", s.band_couple);
    text("--rule", s.rule);
    real("--sharpness", s.sharpness);
    real("--tilt", s.tilt);
    real("--bound", s.bound);
    real("--tail-strength", s.tail_strength);
    real("--tail-hold", s.tail_hold);
    s.quiet_gate = a.flag("--quiet-gate");
    real("--quiet-gate-db", s.quiet_gate_db);
    text("--tap-gain", s.tap_gain);
    real("--tap-bound", s.tap_bound);
    real("--joint-ridge", s.joint_ridge);
    real("--joint-hop", s.joint_hop);
    s.excerpt_start = a.real("--excerpt-start");
    s.excerpt_len = a.real("--excerpt-len");
    s.any_channels = a.flag("--any-channels");
    s.strict_inputs = a.flag("--strict-inputs");
    real("--suggest-excerpt", s.suggest_excerpt);
    s.write_null = a.flag("--write-null");
    s.no_report = a.flag("--no-report");
    s.progress_json = a.flag("--progress-json");
    real("--alloc-window", s.alloc_window);
    s.priority = a.list("--priority");
    real("--priority-share", s.priority_share);
    s.sink = a.list("--sink");
    return s;
}

// The fill-ins and the checks, in their fixed order; the first refusal wins.
void validate(Args& s, const ArgumentParser& parser) {
    // The fill-ins come first because the checks below dereference both optionals. Only an absent
    // value is replaced: an explicit --gain-smooth 0 stays 0 and passes the timing check.
    if (!s.bands) s.bands = 128;
    if (!s.gain_smooth) s.gain_smooth = 120.0;
    // The order decides which message appears: 1 is refused here, while 64 passes this test and is
    // refused by the next one.
    if (*s.bands < 2) parser.error("--bands must be at least2");
    if (*s.bands != 32 && *s.bands != 128) parser.error("single-band allocation requires --bands32 or128");

    // A not-a-number compares unequal to every default, so it counts as moved off it.
    std::vector<std::string> unsupported;
    // Unsupported options are gathered rather than refused one at a time, so a single message
    // names them together. With --rule sharp and --quiet-gate it ends in "--rule, --quiet-gate".
    if (s.tap_gain != "shared") unsupported.push_back("--tap-gain");
    if (s.stereo_link != "off") unsupported.push_back("--stereo-link");
    if (s.band_couple != 0.0) unsupported.push_back("--band-couple");
    // Three options share one entry, so moving any of them, or all three, off its default adds the
    // phrase once.
    if (s.gain_attack != 0.0 || s.gain_release != 0.0 || s.gain_lookahead != -1.0)
        unsupported.push_back("gain ballistics");
    if (s.rule != "energy") unsupported.push_back("--rule");
    if (s.quiet_gate) unsupported.push_back("--quiet-gate");
    if (!s.priority.empty() || !s.sink.empty()) unsupported.push_back("--priority/--sink");
    if (!unsupported.empty()) {
        std::string list;
        // The separator goes before each entry except the first, which leaves no trailing comma.
        for (std::size_t i = 0; i < unsupported.size(); ++i) list += (i ? ", " : "") + unsupported[i];
        parser.error("single-band mode does not support " + list);
    }

    // Reached only when the list above is empty, so an unsupported option is reported ahead of
    // this conflict.
    if (s.allocation == "candidate14" && !s.low_resolution.empty())
        parser.error("candidate14 allocation does not use manual low-resolution tracks");

    // Finiteness is tested explicitly because a not-a-number makes every ordering comparison false
    // and would slip past the range tests alone. Zero is allowed for the smoothing time but not
    // for the two windows.
    const double window = s.gain_window, smooth = *s.gain_smooth, alloc = s.alloc_window;
    if (!std::isfinite(window) || !std::isfinite(smooth) || !std::isfinite(alloc) || window <= 0 || smooth < 0 ||
        alloc <= 0)
        parser.error("single-band timing values must be finite and nonnegative, with positive windows");
}

}  // namespace

// The same parser object serves parsing and validation, so a value refused by validate is reported
// through the parser that read it. The settings returned have both fill-ins applied, so bands and
// gain_smooth hold values.
Args parse_full_command_line(const std::vector<std::string>& argv) {
    const ArgumentParser parser = full_parser();
    Args settings = settings_from(parser.parse(argv));
    validate(settings, parser);
    return settings;
}

// Builds a fresh full parser just to report through it, so a caller that holds no parser can raise
// an error in the form of the full command line.
void full_command_line_error(const std::string& message) { full_parser().error(message); }

// Rewrites a short command line as words for the full parser. The result holds no program name and
// has not been validated; main does that when it parses the list. Values the user gave are copied
// after their option names as separate words.
std::vector<std::string> forwarded_arguments(const std::vector<std::string>& shipped_argv) {
    const ArgumentParser parser = shipped_parser();
    const ParsedArguments a = parser.parse(shipped_argv);

    // The unchecked dereference relies on --mix being marked required in shipped_parser; dropping
    // that mark would make a missing mix undefined behaviour here.
    std::vector<std::string> f{"--mix", *a.text("--mix")};
    // An absent option, zero, a negative number and a not-a-number all fail the test below and
    // lead to normal processing.
    const double suggest = a.real("--suggest-excerpt").value_or(0.0);
    if (suggest > 0) {
        // In this mode only the mix and the length go on. Any --taps, --out, excerpt or flag given
        // beside them is dropped, and the fixed profile is not added, so the full parser's
        // defaults apply.
        f.insert(f.end(), {"--suggest-excerpt", format_real(suggest)});
        return f;
    }

    const auto taps = a.text("--taps");
    const auto out = a.text("--out");
    // An empty string counts as missing, just like an absent option. The lines after this
    // dereference both values, so error() must not return.
    if (!taps || taps->empty() || !out || out->empty()) parser.error("--taps and --out are required for processing");
    f.insert(f.end(), {"--taps", *taps, "--out", *out});
    // The fixed processing profile: the host cannot choose a method of its own.
    f.insert(f.end(), {"--gain-model", "single-band", "--allocation", "candidate14", "--bands", "128", "--gain-window",
                       "30", "--gain-smooth", "120", "--alloc-window", "5", "--rule", "energy", "--tap-gain",
                       "shared"});
    // The excerpt options are passed on only when given, so an absent one stays empty in Args
    // while an explicit 0 arrives as a value. The number becomes text again because the list is
    // parsed a second time.
    if (auto v = a.real("--excerpt-start")) f.insert(f.end(), {"--excerpt-start", format_real(*v)});
    if (auto v = a.real("--excerpt-len")) f.insert(f.end(), {"--excerpt-len", format_real(*v)});
    // Flags go on as bare names without a value, and only when set.
    if (a.flag("--strict-inputs")) f.push_back("--strict-inputs");
    if (a.flag("--no-report")) f.push_back("--no-report");
    if (a.flag("--progress-json")) f.push_back("--progress-json");
    return f;
}

// Being inside the namespace, this is an ordinary function and not the program's entry point. The
// process's own arguments are read only when the caller passes none. Parsing and validation finish
// before run starts, so a bad command line ends things before any processing.
void main(Argv argv) {
    Args args = parse_full_command_line(argv ? *argv : own_arguments());
    run(args);
}

// Always hands main an explicit list, so main does not go back to the process's own arguments. An
// error in the short command line is reported by the short parser, while a value it accepts but
// validate refuses is reported under the full parser's name and usage.
void shipping_main(Argv argv) { main(forwarded_arguments(argv ? *argv : own_arguments())); }

}  // namespace varnel
