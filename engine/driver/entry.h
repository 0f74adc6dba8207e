// The engine core's two entry points and the wrapper that turns the end of a
// run into a process status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel {

using Argv = std::optional<std::vector<std::string>>;

// The full entry: parse, validate, run. Ends a run early by throwing RunExit.
void main(Argv argv = std::nullopt);

// The shipped entry: parses the host's small command line and calls main.
void shipping_main(Argv argv = std::nullopt);

// Calls an entry as the exported wrapper does and returns the status instead
// of ending the process: 0 for a normal return or help, 1 for a refusal, 2 for
// a command-line error, 1 with a diagnostic for any other failure. Streams are flushed.
int run_entry(void (*entry)(Argv), Argv argv);

// The process's own arguments without the program name.
std::vector<std::string> own_arguments();

}  // namespace varnel
