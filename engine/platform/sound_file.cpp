/*
 * The handle owns one library file: opening fills it, moving hands it over and leaves the source
 * empty, and closing empties it. Both opening constructors go through open(), which takes the
 * failure text under the shared lock. Apart from the handle, clear_peak_time_stamp() edits a
 * finished file through its descriptor.
 */
#include "platform/sound_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

namespace varnel {

namespace {

// Held from an open until its reason is read: no other open can replace it
// in between.
std::mutex g_open_mutex;

}  // namespace

template <class Open>
void SoundFile::open(Open open_file) {
    std::lock_guard lock(g_open_mutex);
    file_ = open_file();
    if (!file_) open_error_ = sf_strerror(nullptr);
}

SoundFile::SoundFile(const std::string& path, int mode, SF_INFO& info) {
    open([&] { return sf_open(path.c_str(), mode, &info); });
}

SoundFile::SoundFile(int fd, int mode, SF_INFO& info) {
    open([&] { return sf_open_fd(fd, mode, &info, SF_FALSE); });
}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), open_error_(std::move(other.open_error_)) {}

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, or it would leak; its close result is dropped
        // here.
        close();
        file_ = std::exchange(other.file_, nullptr);
        open_error_ = std::move(other.open_error_);
    }
    return *this;
}

int SoundFile::close() noexcept {
    if (!file_) return 0;
    SNDFILE* f = file_;
    // Emptied before the library call, so a later close or the destructor cannot close the file
    // twice.
    file_ = nullptr;
    return sf_close(f);
}

int clear_peak_time_stamp(int fd) {
    // Only the chunks before the samples are looked at.
    unsigned char head[4096];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    const std::size_t end = got > 0 ? static_cast<std::size_t>(got) : 0;
    // Chunks start after the 12-byte RIFF header. The bound keeps the stamp, bytes 12 to 15 of a
    // PEAK chunk, inside what was read.
    for (std::size_t at = 12; at + 16 <= end;) {
        if (std::memcmp(head + at, "data", 4) == 0) return 0;
        if (std::memcmp(head + at, "PEAK", 4) == 0) {
            // "PEAK", its size, the chunk's version, then the stamp.
            static const unsigned char zero[4] = {};
            return ::pwrite(fd, zero, sizeof zero, static_cast<off_t>(at + 12)) == sizeof zero ? 0 : errno;
        }
        const std::size_t size = std::size_t{head[at + 4]} | std::size_t{head[at + 5]} << 8 |
                                 std::size_t{head[at + 6]} << 16 | std::size_t{head[at + 7]} << 24;
        // Chunks are padded to an even length: from 12, a size of 16 leads to 36, and 17 leads to
        // 38.
        at += 8 + size + (size & 1);
    }
    return 0;
}

}  // namespace varnel
