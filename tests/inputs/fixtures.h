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

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

}  // namespace varnel::testing
