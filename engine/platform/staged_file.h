// A file written under a temporary name beside its final name and renamed
// over it once complete and closed. The final name therefore always holds
// either what it held before or the whole new file, and a link found there is
// replaced, never followed. The temporary file is removed on every path that
// does not end in the rename, a clean-up signal included.
//
// Threads: one staged file is used by one thread at a time; any number of
// them, in one folder or several, may be made, written, committed and dropped
// side by side.
#pragma once

#include <optional>
#include <string>

#include "platform/tempdir.h"

namespace varnel {

class StagedFile {
public:
    // Creates a new, empty temporary file, exclusively, in the folder of
    // `final_path`: ".varnel-XXXXXX.tmp", a hidden name that no audio file of
    // the folder can have. FileSystemError "cannot write <final_path>: <reason>"
    // when it cannot be created.
    explicit StagedFile(std::string final_path);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Without a commit: closes and removes the temporary file.
    ~StagedFile();

    // The temporary file, open for reading and writing.
    int fd() const { return fd_; }
    const std::string& temporary_path() const { return temporary_; }
    const std::string& final_path() const { return final_; }

    // Closes the temporary file and renames it to the final name. On failure
    // the temporary file is removed and FileSystemError "cannot write
    // <final_path>: <reason>" raised.
    void commit();

private:
    [[noreturn]] void fail(int error_number);

    std::string final_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
    std::optional<SignalCleanupFile> cleanup_;
};

}  // namespace varnel
