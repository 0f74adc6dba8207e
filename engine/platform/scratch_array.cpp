#include "platform/scratch_array.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "platform/tempdir.h"

namespace varnel {

namespace {

// The most bytes one read or write call moves: macOS refuses more than
// INT_MAX bytes in one call, and a row larger than this is rare enough that
// the extra calls cost nothing.
constexpr std::size_t kCallBytes = std::size_t{1} << 30;

// Moves `bytes` bytes between the file's bytes from `offset` and `at`: out of
// the file (Byte = char) or into it (Byte = const char). Every read and write
// of a scratch file goes through here: calls of at most kCallBytes, repeated
// for what an interrupted or short call left. `size` is the file's size in
// bytes, which the range must lie inside.
template <class Byte>
void transfer(int fd, const std::string& path, std::size_t size, std::size_t offset, std::size_t bytes, Byte* at) {
    constexpr bool writing = std::is_const_v<Byte>;
    assert(offset <= size && bytes <= size - offset);
    (void)size;
    auto fail = [&path](const std::string& reason) {
        throw FileSystemError(std::string(writing ? "cannot write" : "cannot read") + " scratch file '" + path +
                              "': " + reason);
    };
    while (bytes > 0) {
        const std::size_t ask = std::min(bytes, kCallBytes);
        ssize_t moved;
        if constexpr (writing)
            moved = ::pwrite(fd, at, ask, static_cast<off_t>(offset));
        else
            moved = ::pread(fd, at, ask, static_cast<off_t>(offset));
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) fail(std::strerror(errno));
        // Something else shortened the file, or the system took nothing.
        if (moved == 0) fail((writing ? "nothing written at byte " : "end of file at byte ") + std::to_string(offset));
        at += moved;
        bytes -= static_cast<std::size_t>(moved);
        offset += static_cast<std::size_t>(moved);
    }
}

// Reserves the file's blocks up front where the file system supports it, so a
// full disk or a file-size limit fails here instead of in a later write.
// Returns the reason of such a failure, else 0 (a file system that cannot
// reserve gets the file without its blocks reserved).
int reserve(int fd, off_t bytes) {
#if defined(__APPLE__)
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = bytes;
    if (fcntl(fd, F_PREALLOCATE, &store) == -1) {
        int err = errno;
        return err == ENOSPC || err == EFBIG ? err : 0;
    }
    return 0;
#else
    int err = posix_fallocate(fd, 0, bytes);
    return err == ENOSPC || err == EFBIG ? err : 0;
#endif
}

// The whole pages inside the `bytes` bytes from `begin`, as [first, last); the
// partial pages at the ends are shared with what lies beside them. A page is a
// whole number of the file system's blocks.
std::pair<std::size_t, std::size_t> whole_pages(std::size_t begin, std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return {(begin + page - 1) / page * page, (begin + bytes) / page * page};
}

// Frees the file's blocks over [offset, offset + length) without changing its
// size; where the file system cannot, nothing happens.
void punch_hole(int fd, std::size_t offset, std::size_t length) {
    if (length == 0) return;
#if defined(__linux__)
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length));
#elif defined(__APPLE__)
    fpunchhole_t hole{};
    hole.fp_offset = static_cast<off_t>(offset);
    hole.fp_length = static_cast<off_t>(length / 4096 * 4096);  // whole blocks only
    ::fcntl(fd, F_PUNCHHOLE, &hole);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

}  // namespace

ScratchArray::ScratchArray(const std::string& path, std::vector<int64_t> shape)
    : path_(path), shape_(std::move(shape)) {
    count_ = 1;
    for (int64_t e : shape_) count_ *= static_cast<std::size_t>(e < 0 ? 0 : e);
    row_ = shape_.empty() || shape_[0] == 0 ? count_ : count_ / static_cast<std::size_t>(shape_[0]);
    bytes_ = count_ * sizeof(float);

    int err;
    {
        // A file in a scratch directory is made where the signal clean-up
        // sees it: its name already recorded, and never after the clean-up
        // has begun.
        CleanupCreation creation;
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        err = errno;
    }
    if (fd_ >= 0) {
        err = bytes_ == 0 ? 0 : reserve(fd_, static_cast<off_t>(bytes_));
        if (err == 0 && ::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) err = errno;
        if (err == 0) return;
        ::close(fd_);
        fd_ = -1;
    }
    throw FileSystemError("cannot create scratch file '" + path_ + "' of " + std::to_string(bytes_) +
                          " bytes: " + std::strerror(err));
}

ScratchArray::~ScratchArray() {
    if (fd_ >= 0) ::close(fd_);
}

void ScratchArray::read(std::size_t first, std::size_t count, float* out) const {
    transfer(fd_, path_, bytes_, first * sizeof(float), count * sizeof(float), reinterpret_cast<char*>(out));
}

void ScratchArray::write(std::size_t first, std::size_t count, const float* in) {
    transfer(fd_, path_, bytes_, first * sizeof(float), count * sizeof(float), reinterpret_cast<const char*>(in));
}

void ScratchArray::discard() { punch_hole(fd_, 0, bytes_); }

void ScratchArray::discard_row(std::size_t i) {
    const auto [first, last] = whole_pages(i * row_ * sizeof(float), row_ * sizeof(float));
    if (last > first) punch_hole(fd_, first, last - first);
}

}  // namespace varnel
