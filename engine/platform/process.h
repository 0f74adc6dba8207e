// The running process: its own command line, read on demand (never at load
// time), and the memory it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

// All arguments of the running process, program path first.
std::vector<std::string> process_arguments();

// Base name of the path by which the process was started ("runvale").
std::string program_name();

// Text after the last "/" of a path.
std::string base_name(const std::string& path);

// Bytes of memory the process holds right now (0 where it cannot be read).
int64_t resident_bytes();

}  // namespace varnel
