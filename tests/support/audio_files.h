// Reading back the audio files a run wrote.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio.h"

namespace varnel::testing {

// The whole file as channel rows; its sample rate into *sr when asked.
inline AudioBuffer read_audio(const std::string& path, int64_t* sr = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::vector<double> inter(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_double(f, inter.data(), info.frames);
    sf_close(f);
    AudioBuffer a(info.channels, info.frames);
    for (sf_count_t c = 0; c < info.frames; ++c)
        for (int r = 0; r < info.channels; ++r) a(r, c) = inter[c * info.channels + r];
    if (sr) *sr = info.samplerate;
    return a;
}

}  // namespace varnel::testing
