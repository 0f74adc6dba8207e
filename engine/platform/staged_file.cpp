/*
 * Output is written to a temporary file and takes its final name only in commit(), by a rename.
 * Until then the destructor or fail() removes the temporary, and the cleanup record covers its
 * name.
 */
#include "platform/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace varnel {

StagedFile::StagedFile(std::string final_path) : final_(std::move(final_path)) {
    const auto slash = final_.rfind('/');
    // The folder keeps its "/", so the temporary lies beside the final file and the rename stays
    // within one folder.
    const std::string folder = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
    cleanup_.emplace();
    int err = EEXIST;
    // Only a name already taken leads to another attempt.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string candidate = folder + ".varnel-" + random_name_tag() + ".tmp";
        {
            CleanupCreation creation;
            if (!cleanup_->record(candidate)) {
                err = ENAMETOOLONG;
            } else {
                fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                err = fd_ >= 0 ? 0 : errno;
                if (fd_ < 0) cleanup_->forget();
            }
        }
        if (fd_ >= 0) {
            temporary_ = std::move(candidate);
            return;
        }
    }
    throw FileSystemError("cannot write " + final_ + ": " + std::strerror(err));
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::fail(int error_number) {
    // The errno value came in as an argument, so these calls cannot overwrite it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw FileSystemError("cannot write " + final_ + ": " + std::strerror(error_number));
}

void StagedFile::commit() {
    const int fd = fd_;
    // Given up before closing, so that fail() does not close the descriptor again.
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    if (::rename(temporary_.c_str(), final_.c_str()) != 0) fail(errno);
    committed_ = true;
    cleanup_.reset();
}

}  // namespace varnel
