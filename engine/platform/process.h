// The running process: its own command line, read on demand (never at load
// time), and the memory it holds.
//
// Threads: every function here may be called from any thread, side by side;
// the readings are taken afresh on each call.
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

// Makes every heap block of 4 MiB or more its own mapping, returned to the
// system when it is freed. By default the GNU C library raises that size each
// time such a block is freed (up to 32 MiB), after which blocks of the render's
// sizes come from heaps that keep their pages once freed, and the resident
// memory creeps hundreds of MB above what the memory budget planned for. Other
// C libraries return large blocks by themselves; there this does nothing.
// A setting of the whole process: a run makes it once, as it starts.
void return_large_blocks_when_freed();

}  // namespace varnel
