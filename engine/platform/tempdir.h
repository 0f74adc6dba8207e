// Scratch directories in the system temporary directory: created owner-only
// with a unique name, removed with their contents when the owner lets go.
//
// Live scratch directories are also recorded in a small fixed registry, so that
// a process ended by SIGINT or SIGTERM (the host cancels a render that way)
// removes them before it dies. The handlers are installed when the first
// scratch directory is created, never at load time, and only for signals whose
// disposition is still the default one.
#pragma once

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

// Number of scratch directories currently recorded for signal clean-up (for tests).
int live_scratch_directories();

}  // namespace varnel
