// Scratch directories in the system temporary directory: created owner-only
// with a unique name, removed with their contents when the owner lets go.
//
// Live scratch directories, the files recorded in them, and single files being
// written elsewhere (SignalCleanupFile) are also recorded in a registry that a
// signal handler can read, so that a process ended by SIGINT, SIGTERM, SIGHUP
// or SIGQUIT (a host cancelling a render, a closed terminal, Ctrl-C or
// Ctrl-\), SIGXCPU (a CPU-time limit) or SIGABRT (abort(): a failed
// assertion, std::terminate) removes them before it dies the way the signal
// ends it. The registry grows with what is recorded; it has no limit but
// memory. The handlers are installed when the first path is made, never at
// load time, and only for signals whose disposition is still the default one.
//
// A record is reserved first (the step that may allocate, and so fail with
// bad_alloc before anything is made); making the path and recording it is
// then one step (CleanupCreation) that the signal clean-up excludes
// process-wide: the clean-up waits for the steps under way on other threads,
// and no step starts once it has begun, so whatever any thread makes is either
// removed by it or never made.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace varnel {

struct CleanupSlot;  // one record of the signal clean-up

// The system temporary directory: $TMPDIR when it names a directory, else "/tmp".
// Reads the environment: safe beside other readers, not beside a change to it.
std::string system_temp_directory();

// Six random letters and digits, to make a new name unlikely to be taken.
std::string random_name_tag();

// Threads: any number of scratch directories may be made and removed side by
// side. One directory's path() may be read from any thread; its file() and
// remove() are called by one thread at a time, and remove() (or the
// destructor) only once no other thread uses the directory.
class ScratchDirectory {
public:
    // Creates "<system temporary directory>/<prefix>XXXXXX" with mode 0700, the
    // X a random_name_tag(). Raises FileSystemError with the platform's message
    // when that fails.
    explicit ScratchDirectory(const std::string& prefix);
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    // Removes the directory and everything in it.
    ~ScratchDirectory();

    const std::string& path() const { return path_; }

    // Path of a file inside the directory. The name is recorded first, so the
    // signal clean-up can remove the file without listing the directory; the
    // file itself is then made inside a CleanupCreation (ScratchArray does),
    // so that it is never made after the clean-up has passed the directory.
    // FileSystemError when the name is longer than any path the system takes.
    std::string file(const std::string& name);

    // Removes the directory with its contents now; later calls do nothing.
    void remove() noexcept;

private:
    std::string path_;
    CleanupSlot* slot_ = nullptr;      // the directory's record
    std::vector<CleanupSlot*> names_;  // the records of file()
    bool removed_ = false;
};

// The scope in which a thread makes something the signal clean-up removes,
// and records it: a scratch directory, a file inside one, a staged file. It
// installs the clean-up handlers, keeps the clean-up signals blocked on this
// thread, and a clean-up that begins meanwhile on another thread waits for it
// to end before it removes anything. Once a clean-up has begun, the
// constructor never returns: the thread makes nothing and waits for the
// process to end. The scope may be entered on any number of threads at once,
// but not again inside itself, and holds async-signal-safe calls only: no
// allocation, no lock (the clean-up may have interrupted the thread that holds
// it, and waits for this scope), and nothing that can abort (abort() unblocks
// SIGABRT, and a clean-up run inside the scope would wait for the scope).
class CleanupCreation {
public:
    CleanupCreation();
    CleanupCreation(const CleanupCreation&) = delete;
    CleanupCreation& operator=(const CleanupCreation&) = delete;
    ~CleanupCreation();

private:
    sigset_t old_;
};

// Records one file for the signal clean-up: while it is recorded, a clean-up
// signal unlinks it before the process ends. Does nothing to the file
// otherwise. Constructed (reserving its record) before the CleanupCreation
// that makes the file; record() runs inside it, before the file is made. May
// then be forgotten or dropped from any thread, by one thread at a time.
class SignalCleanupFile {
public:
    SignalCleanupFile();
    SignalCleanupFile(const SignalCleanupFile&) = delete;
    SignalCleanupFile& operator=(const SignalCleanupFile&) = delete;
    ~SignalCleanupFile();
    // Records `path`; false, recording nothing, when it is longer than any
    // path the system takes (the file must then not be made).
    bool record(const std::string& path) noexcept;
    // Drops the path (the file was not made, or is gone); it may be recorded again.
    void forget() noexcept;

private:
    CleanupSlot* slot_;
};

// Number of scratch directories currently recorded for signal clean-up (for tests).
int live_scratch_directories();

}  // namespace varnel
