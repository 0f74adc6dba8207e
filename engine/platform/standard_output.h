// Standard output as a run writes it: every line must reach whoever reads it.
// A write that fails (a reader that went away, a full disk) is remembered with
// its reason and raised as OutputError at the next check, so the run stops
// like on any other failure instead of dying of SIGPIPE or ending "well".
#pragma once

#include <memory>
#include <streambuf>

namespace varnel {

// While alive, std::cout hands every write straight on to the buffer it had
// before and remembers the first one that failed.
class CheckedStandardOutput {
public:
    CheckedStandardOutput();
    CheckedStandardOutput(const CheckedStandardOutput&) = delete;
    CheckedStandardOutput& operator=(const CheckedStandardOutput&) = delete;
    ~CheckedStandardOutput();  // gives std::cout its buffer back

private:
    std::streambuf* previous_;
    std::unique_ptr<std::streambuf> checked_;
};

// Flushes std::cout, then raises OutputError "cannot write to standard output:
// <reason>" when anything written to it did not arrive.
void check_standard_output();

}  // namespace varnel
