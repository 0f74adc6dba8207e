#include "platform/sound_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace varnel {

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = other.file_;
        other.file_ = nullptr;
    }
    return *this;
}

int SoundFile::close() noexcept {
    if (!file_) return 0;
    SNDFILE* f = file_;
    file_ = nullptr;
    return sf_close(f);
}

int clear_peak_time_stamp(int fd) {
    // Only the chunks before the samples are looked at.
    unsigned char head[4096];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    const std::size_t end = got > 0 ? static_cast<std::size_t>(got) : 0;
    for (std::size_t at = 12; at + 16 <= end;) {
        if (std::memcmp(head + at, "data", 4) == 0) return 0;
        if (std::memcmp(head + at, "PEAK", 4) == 0) {
            // "PEAK", its size, the chunk's version, then the stamp.
            static const unsigned char zero[4] = {};
            return ::pwrite(fd, zero, sizeof zero, static_cast<off_t>(at + 12)) == sizeof zero ? 0 : errno;
        }
        const std::size_t size = std::size_t{head[at + 4]} | std::size_t{head[at + 5]} << 8 |
                                 std::size_t{head[at + 6]} << 16 | std::size_t{head[at + 7]} << 24;
        at += 8 + size + (size & 1);
    }
    return 0;
}

}  // namespace varnel
