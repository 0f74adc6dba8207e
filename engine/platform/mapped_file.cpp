#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "platform/tempdir.h"

namespace varnel {

namespace {

[[noreturn]] void fail(int err, const std::string& path) {
    throw FileSystemError(std::string(std::strerror(err)) + ": '" + path + "'");
}

// Reserves the file's blocks up front where the file system supports it, so a
// full disk fails here instead of faulting on a later write through the map.
int reserve(int fd, off_t bytes) {
#if defined(__APPLE__)
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = bytes;
    if (fcntl(fd, F_PREALLOCATE, &store) == -1) {
        int err = errno;
        return err == ENOSPC ? err : 0;
    }
    return 0;
#else
    int err = posix_fallocate(fd, 0, bytes);
    return err == ENOSPC || err == EFBIG ? err : 0;
#endif
}

// The whole pages inside the `bytes` bytes from `begin`, as [first, last); the
// partial pages at the ends are shared with what lies beside them.
std::pair<std::size_t, std::size_t> whole_pages(std::size_t begin, std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return {(begin + page - 1) / page * page, (begin + bytes) / page * page};
}

// Frees the file's blocks over [offset, offset + length) without changing its
// size; false where the file system cannot.
bool punch_hole(int fd, std::size_t offset, std::size_t length) {
#if defined(__linux__)
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0;
#elif defined(__APPLE__)
    fpunchhole_t hole{};
    hole.fp_offset = static_cast<off_t>(offset);
    hole.fp_length = static_cast<off_t>(length / 4096 * 4096);  // whole blocks only
    return ::fcntl(fd, F_PUNCHHOLE, &hole) == 0;
#else
    (void)fd;
    (void)offset;
    (void)length;
    return false;
#endif
}

}  // namespace

MappedFloatFile::MappedFloatFile(const std::string& path, std::vector<int64_t> shape)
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
    if (fd_ < 0) fail(err, path_);
    auto close_on_fail = [&](int err) {
        ::close(fd_);
        fd_ = -1;
        fail(err, path_);
    };
    if (bytes_ == 0) return;
    if (int err = reserve(fd_, static_cast<off_t>(bytes_))) close_on_fail(err);
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) close_on_fail(errno);
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw FileSystemError("cannot map '" + path_ + "' into memory: " + std::strerror(err));
    }
    data_ = static_cast<float*>(p);
}

MappedFloatFile::~MappedFloatFile() {
    if (data_) ::munmap(data_, bytes_);
    if (fd_ >= 0) ::close(fd_);
}

std::span<float> MappedFloatFile::row(std::size_t i) { return {data_ + i * row_, row_}; }
std::span<const float> MappedFloatFile::row(std::size_t i) const { return {data_ + i * row_, row_}; }

MatrixView<float> MappedFloatFile::plane(std::size_t i) {
    std::size_t rows = shape_.size() >= 3 ? static_cast<std::size_t>(shape_[1]) : 1;
    std::size_t cols = rows ? row_ / rows : 0;
    return {data_ + i * row_, rows, cols, cols};
}

MatrixView<const float> MappedFloatFile::plane(std::size_t i) const {
    return const_cast<MappedFloatFile*>(this)->plane(i);
}

void MappedFloatFile::release(std::size_t i) {
    if (!data_) return;
    // The mapping starts on a page, so the row's whole pages in the file are
    // its whole pages in memory.
    const auto [first, last] = whole_pages(i * row_ * sizeof(float), row_ * sizeof(float));
#if defined(__linux__)
    // On Linux, dropping a dirty page of a shared file mapping keeps its data
    // in the page cache. Elsewhere the pages wait for the next flush.
    if (last > first) ::madvise(reinterpret_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
#else
    (void)first;
    (void)last;
#endif
}

void MappedFloatFile::read(std::size_t first, std::size_t count, float* out) const {
    auto* at = reinterpret_cast<char*>(out);
    std::size_t left = count * sizeof(float);
    auto offset = static_cast<off_t>(first * sizeof(float));
    while (left > 0) {
        const ssize_t got = ::pread(fd_, at, left, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno, path_);
        if (got == 0) fail(EIO, path_);  // the file is shorter than its shape
        at += got;
        left -= static_cast<std::size_t>(got);
        offset += got;
    }
}

void MappedFloatFile::write(std::size_t first, std::size_t count, const float* in) {
    const auto* at = reinterpret_cast<const char*>(in);
    std::size_t left = count * sizeof(float);
    auto offset = static_cast<off_t>(first * sizeof(float));
    while (left > 0) {
        const ssize_t put = ::pwrite(fd_, at, left, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail(put < 0 ? errno : EIO, path_);
        at += put;
        left -= static_cast<std::size_t>(put);
        offset += put;
    }
}

void MappedFloatFile::flush() {
    if (!data_) return;
#if defined(__linux__)
    // Unmapping a dirty page of a shared file mapping keeps its data in the
    // page cache, so the write-back need not be waited for.
    if (::msync(data_, bytes_, MS_ASYNC) != 0) fail(errno, path_);
#else
    if (::msync(data_, bytes_, MS_SYNC) != 0) fail(errno, path_);
#endif
    // Let the pages leave this process's resident set; a later access reads
    // them back from the file.
    ::madvise(data_, bytes_, MADV_DONTNEED);
}

void MappedFloatFile::discard() {
    if (!data_) return;
    if (punch_hole(fd_, 0, bytes_)) return;
    // No holes here: at least let the pages leave the resident set.
    ::madvise(data_, bytes_, MADV_DONTNEED);
}

void MappedFloatFile::discard_row(std::size_t i) {
    if (!data_) return;
    const auto [first, last] = whole_pages(i * row_ * sizeof(float), row_ * sizeof(float));
    if (last <= first) return;
    if (punch_hole(fd_, first, last - first)) return;
    release(i);
}

}  // namespace varnel
