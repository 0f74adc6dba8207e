// The engine's two command lines: the full one of `main` with its validation,
// and the host's small shipped one, which forwards a fixed processing profile.
#pragma once

#include <string>
#include <vector>

#include "core/args.h"

namespace varnel {

// Parses the full command line (without the program name), fills in the
// defaults of --bands and --gain-smooth and validates the settings. Throws
// CommandLineError on any refusal and CleanExit after printing the help.
Args parse_full_command_line(const std::vector<std::string>& argv);

// Ends the run as a command-line error of the full command line: its usage
// line, then "<program>: error: <message>".
[[noreturn]] void full_command_line_error(const std::string& message);

// The argument list that the shipped command line hands to `main`. Throws
// CommandLineError (shipped usage and name) on a refusal, CleanExit after help.
std::vector<std::string> forwarded_arguments(const std::vector<std::string>& shipped_argv);

}  // namespace varnel
