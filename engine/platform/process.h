// The process's own command line, read on demand (never at load time).
#pragma once

#include <string>
#include <vector>

namespace varnel {

// All arguments of the running process, program path first.
std::vector<std::string> process_arguments();

// Base name of the path by which the process was started ("runvale").
std::string program_name();

// Text after the last "/" of a path.
std::string base_name(const std::string& path);

}  // namespace varnel
