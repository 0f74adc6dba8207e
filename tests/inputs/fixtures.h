// Shared fixtures for the input tests: scratch folders and real audio files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnel::testing {

inline void remove_tree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") remove_tree(path + "/" + n);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// A fresh folder under the system temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/varnel-inputs-XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Creates the folders of `rel` below this folder.
    std::string mkdirs(const std::string& rel) const {
        std::string p = path_;
        std::size_t i = 0;
        while (i <= rel.size()) {
            std::size_t j = rel.find('/', i);
            if (j == std::string::npos) j = rel.size();
            if (j > i) {
                p += "/" + rel.substr(i, j - i);
                ::mkdir(p.c_str(), 0755);
            }
            i = j + 1;
        }
        return p;
    }

    // Writes a small non-audio file (any bytes) at `rel`, creating its folders.
    std::string touch(const std::string& rel, const std::string& bytes = "x") const {
        auto slash = rel.rfind('/');
        if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
        std::string p = *this / rel;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::string path_;
};

// Sample value of channel c at frame i of the test signals: distinct per
// channel and frame, inside (-1, 1), exact in 16-bit.
inline double test_sample(int c, int64_t i) {
    return static_cast<double>(((i * 37 + c * 1001) % 2001) - 1000) / 2048.0;
}

// Writes `frames` frames of test_sample() as `format` (SF_FORMAT_* major | subtype).
inline void write_audio(const std::string& path, int format, int channels, int64_t frames, int rate = 8000) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    std::vector<double> interleaved(static_cast<std::size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) interleaved[static_cast<std::size_t>(i * channels + c)] = test_sample(c, i);
    sf_count_t written = sf_writef_double(f, interleaved.data(), frames);
    sf_close(f);
    if (written != frames) throw std::runtime_error("short write to " + path);
}

// Rewrites the frame count in the header of a FLAC file written by the audio
// library (its stream information block comes first) to `frames`.
inline void claim_flac_frames(const std::string& path, int64_t frames) {
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char head[26] = {};
    io.read(reinterpret_cast<char*>(head), sizeof head);
    if (!io || std::string(reinterpret_cast<char*>(head), 4) != "fLaC" || (head[4] & 0x7f) != 0)
        throw std::runtime_error("no FLAC stream information block first in " + path);
    // File bytes 18..25 end with the 36-bit count of frames.
    uint64_t v = 0;
    for (int i = 18; i < 26; ++i) v = (v << 8) | head[i];
    v = (v & ~((uint64_t{1} << 36) - 1)) | static_cast<uint64_t>(frames);
    for (int i = 25; i >= 18; --i, v >>= 8) head[i] = static_cast<unsigned char>(v & 0xff);
    io.seekp(18);
    io.write(reinterpret_cast<char*>(head + 18), 8);
    if (!io) throw std::runtime_error("cannot rewrite " + path);
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Lowers the open-file limit and fills every free descriptor, so opening one
// more (as listing a folder does) fails with EMFILE even for root.
// True in builds with the address sanitizer, whose run-time checks need free
// descriptors of their own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~NoFreeDescriptors() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace varnel::testing
