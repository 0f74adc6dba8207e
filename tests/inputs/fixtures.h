// Shared fixtures for the input tests: real audio files, and the scratch folders and descriptor limits of tests/support.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace varnel::testing {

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

}  // namespace varnel::testing
