// Error kinds of the engine. Every failure carries a finished message.
#pragma once

#include <stdexcept>
#include <string>

namespace varnel {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "error"; }
};

// Invalid input.
class ValueError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "value error"; }
};

// A non-finite value or an exceeded numeric bound.
class FloatingPointError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "floating-point error"; }
};

// A folder or file that cannot be listed, opened or created (platform message).
class FileSystemError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "file-system error"; }
};

// An audio file the audio library cannot open or decode (library message).
class AudioReadError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "audio-file read error"; }
};

// An index past the end of a sequence.
class IndexError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "index error"; }
};

// A division by zero (raised by _c14_normalized for zero stems).
class ZeroDivisionError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "division-by-zero error"; }
};

// Raised by Task::get() for a pool task that was cancelled before it started.
// It keeps the plain kind "error", so it prints as "error: task cancelled" as
// any other failure without a kind does; no guarded block catches it.
class CancelledError : public Error {
public:
    CancelledError() : Error("task cancelled") {}
};

// The end of a run with a fixed status, unwinding to the entry-point wrapper so
// every pool and scratch directory is released first. Not an Error: guarded
// blocks never catch it.
class RunExit {
public:
    explicit RunExit(int status) : status_(status) {}
    virtual ~RunExit() = default;
    int status() const { return status_; }
    // Writes what the end of the run shows on the error stream.
    virtual void report() const {}

private:
    int status_;
};

// A refusal: its message alone on the error stream, status 1.
class Refusal : public RunExit {
public:
    explicit Refusal(std::string message) : RunExit(1), message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    void report() const override;

private:
    std::string message_;
};

// A command-line error: the parser's usage line, then "PROG: error: MESSAGE"; status 2.
class CommandLineError : public RunExit {
public:
    CommandLineError(std::string usage, std::string prog, std::string message)
        : RunExit(2), usage_(std::move(usage)), prog_(std::move(prog)), message_(std::move(message)) {}
    const std::string& usage() const { return usage_; }
    const std::string& prog() const { return prog_; }
    const std::string& message() const { return message_; }
    void report() const override;

private:
    std::string usage_;
    std::string prog_;
    std::string message_;
};

// A normal early end (help output): status 0.
class CleanExit : public RunExit {
public:
    CleanExit() : RunExit(0) {}
};

}  // namespace varnel

namespace varnel {

// Standard output did not take what was written to it (its reader went away,
// its disk is full). Ends the run like any other failure: status 1 and one
// diagnostic line.
class OutputError : public Error {
public:
    using Error::Error;
};

}  // namespace varnel
