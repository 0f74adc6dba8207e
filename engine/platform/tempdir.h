// Scratch directories in the system temporary directory: created owner-only
// with a unique name, removed with their contents when the owner lets go.
//
// Live scratch directories are also recorded in a small fixed registry, so that
// a process ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT (a host cancelling a
// render, a closed terminal, Ctrl-C or Ctrl-\) removes them before it dies
// the way the signal ends it. The same registry removes single files being
// written elsewhere (SignalCleanupFile). The handlers are installed when the
// first path is recorded, never at load time, and only for signals whose
// disposition is still the default one.
#pragma once

#include <signal.h>

#include <string>

namespace varnel {

// The system temporary directory: $TMPDIR when it names a directory, else "/tmp".
std::string system_temp_directory();

class ScratchDirectory {
public:
    // Creates "<system temporary directory>/<prefix>XXXXXX" with mode 0700.
    // Raises FileSystemError with the platform's message when that fails.
    explicit ScratchDirectory(const std::string& prefix);
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    // Removes the directory and everything in it.
    ~ScratchDirectory();

    const std::string& path() const { return path_; }

    // Path of a file inside the directory. The name is recorded first, so the
    // signal clean-up can remove the file without listing the directory.
    std::string file(const std::string& name);

    // Removes the directory with its contents now; later calls do nothing.
    void remove() noexcept;

private:
    std::string path_;
    int slot_ = -1;  // registry slot, -1 when not recorded
    bool removed_ = false;
};

// Keeps the clean-up signals blocked on this thread while it lives: making a
// path and recording it happen together or not at all.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked();
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;
    ~CleanupSignalsBlocked();

private:
    sigset_t old_;
};

// Records one file for the signal clean-up while it lives: a clean-up signal
// unlinks it before the process ends. Does nothing to the file otherwise.
class SignalCleanupFile {
public:
    explicit SignalCleanupFile(const std::string& path);
    SignalCleanupFile(const SignalCleanupFile&) = delete;
    SignalCleanupFile& operator=(const SignalCleanupFile&) = delete;
    ~SignalCleanupFile() { forget(); }
    // Drops the record; later calls do nothing.
    void forget() noexcept;

private:
    int slot_ = -1;
};

// Number of scratch directories currently recorded for signal clean-up (for tests).
int live_scratch_directories();

}  // namespace varnel
