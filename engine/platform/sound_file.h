// One open audio file of the audio library, closed exactly once: by close(),
// whose result the writer checks, or else when the handle goes away.
//
// Threads: any number of files may be opened, read, written and closed side
// by side, each handle by one thread at a time. The library keeps the reason
// of a failed open in one place for the whole process, which the next open on
// any thread replaces: the handle takes it as it opens (open_error()), so
// sf_strerror(nullptr) is never to be read after an open here.
#pragma once

#include <sndfile.h>

#include <string>

namespace varnel {

class SoundFile {
public:
    SoundFile() = default;
    // Opens `path` in `mode` (SFM_READ / SFM_WRITE); an empty handle when the
    // library refuses, its reason then in open_error().
    SoundFile(const std::string& path, int mode, SF_INFO& info);
    // Uses an open descriptor that stays the caller's: closing the handle
    // leaves it open.
    SoundFile(int fd, int mode, SF_INFO& info);
    SoundFile(SoundFile&& other) noexcept;
    SoundFile& operator=(SoundFile&& other) noexcept;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile() { close(); }

    explicit operator bool() const { return file_ != nullptr; }
    SNDFILE* get() const { return file_; }

    // The library's reason for refusing this handle's open, as it gave it for
    // this open alone; empty when the open succeeded.
    const std::string& open_error() const { return open_error_; }

    // Closes now and returns the library's result (0 when every pending write
    // reached the file); later calls return 0 and do nothing.
    int close() noexcept;

private:
    template <class Open>
    void open(Open open_file);

    SNDFILE* file_ = nullptr;
    std::string open_error_;
};

// The audio library stamps the PEAK chunk of a float WAV with the time of
// writing. This sets the stamp of the closed WAV file open as `fd` (for reading
// and writing) to 0, so that the same samples give the same bytes; the chunk
// and its peak values stay. Returns 0, or the errno of a failed write. A file
// without the chunk is left as it is.
int clear_peak_time_stamp(int fd);

}  // namespace varnel
