#include "platform/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/errors.h"

namespace varnel {

namespace {

// Six random letters and digits.
std::string random_tag() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string tag(6, ' ');
    for (char& c : tag) c = kChars[pick(rng)];
    return tag;
}

}  // namespace

StagedFile::StagedFile(std::string final_path) : final_(std::move(final_path)) {
    const auto slash = final_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = folder + ".varnel-" + random_tag() + ".tmp";
        // Recorded for the signal clean-up in the same breath as it is made.
        CleanupSignalsBlocked blocked;
        fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = candidate;
            cleanup_.emplace(temporary_);
            return;
        }
        if (errno != EEXIST) break;
    }
    throw FileSystemError("cannot write " + final_ + ": " + std::strerror(errno));
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::fail(int error_number) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    throw FileSystemError("cannot write " + final_ + ": " + std::strerror(error_number));
}

void StagedFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    if (::rename(temporary_.c_str(), final_.c_str()) != 0) fail(errno);
    committed_ = true;
    cleanup_.reset();
}

}  // namespace varnel
