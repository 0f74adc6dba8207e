// One open audio file of the audio library, closed exactly once: by close(),
// whose result the writer checks, or else when the handle goes away.
#pragma once

#include <sndfile.h>

#include <string>

namespace varnel {

class SoundFile {
public:
    SoundFile() = default;
    // Opens `path` in `mode` (SFM_READ / SFM_WRITE); an empty handle when the
    // library refuses, its reason then in sf_strerror(nullptr).
    SoundFile(const std::string& path, int mode, SF_INFO& info) : file_(sf_open(path.c_str(), mode, &info)) {}
    // Uses an open descriptor that stays the caller's: closing the handle
    // leaves it open.
    SoundFile(int fd, int mode, SF_INFO& info) : file_(sf_open_fd(fd, mode, &info, SF_FALSE)) {}
    SoundFile(SoundFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    SoundFile& operator=(SoundFile&& other) noexcept;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile() { close(); }

    explicit operator bool() const { return file_ != nullptr; }
    SNDFILE* get() const { return file_; }

    // Closes now and returns the library's result (0 when every pending write
    // reached the file); later calls return 0 and do nothing.
    int close() noexcept;

private:
    SNDFILE* file_ = nullptr;
};

// The audio library stamps the PEAK chunk of a float WAV with the time of
// writing. This sets the stamp of the closed WAV file open as `fd` (for reading
// and writing) to 0, so that the same samples give the same bytes; the chunk
// and its peak values stay. Returns 0, or the errno of a failed write. A file
// without the chunk is left as it is.
int clear_peak_time_stamp(int fd);

}  // namespace varnel
