// Writes small synthetic projects (a folder of taps and a mix made from them by
// a gain-riding, softly clipping master chain) for the demo and for end-to-end
// runs. Needs only the engine's audio buffer and the audio-file library.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio.h"

namespace varnel::demo {

// Writes `audio` (channel rows) as one audio file; 32-bit float WAV unless told.
inline void write_audio(const std::string& path, const AudioBuffer& audio, int64_t sr,
                        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sr);
    info.channels = static_cast<int>(audio.rows());
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    std::vector<double> inter(audio.rows() * audio.cols());
    for (std::size_t c = 0; c < audio.cols(); ++c)
        for (std::size_t r = 0; r < audio.rows(); ++r) inter[c * audio.rows() + r] = audio(r, c);
    sf_writef_double(f, inter.data(), static_cast<sf_count_t>(audio.cols()));
    sf_close(f);
}

struct DemoTaps {
    std::vector<std::string> names;
    std::vector<AudioBuffer> taps;
    AudioBuffer mix;
};

// A few musical taps at 120 bpm and the mix a master chain makes of them.
inline DemoTaps make_demo_taps(int64_t sr, double seconds, int count = 4, unsigned seed = 7) {
    const int64_t n = static_cast<int64_t>(std::llround(seconds * static_cast<double>(sr)));
    const double beat = 0.5;  // seconds
    const double pi = 3.141592653589793;
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const char* all_names[] = {"Drums", "Bass", "Keys", "Vox", "Guitar", "Pad"};
    DemoTaps d;
    for (int k = 0; k < count; ++k) {
        AudioBuffer tap(2, n, 0.0);
        const double pan = 0.3 + 0.4 * (k % 3) / 2.0;
        for (int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(sr);
            const double pos = std::fmod(t, beat);
            const int beat_index = static_cast<int>(t / beat);
            double v = 0.0;
            switch (k % 6) {
                case 0:  // kick on every beat, snare-like noise on 2 and 4
                    v = 0.8 * std::exp(-pos * 18.0) * std::sin(2 * pi * (50.0 + 80.0 * std::exp(-pos * 30.0)) * pos);
                    if (beat_index % 2 == 1) v += 0.3 * std::exp(-pos * 25.0) * noise(rng);
                    break;
                case 1:  // bass following the beat
                    v = 0.4 * std::exp(-pos * 3.0) * std::sin(2 * pi * (55.0 * (1 + (beat_index / 4) % 2 * 0.5)) * t);
                    break;
                case 2:  // sustained chord
                    v = 0.12 * (std::sin(2 * pi * 261.6 * t) + std::sin(2 * pi * 329.6 * t) + std::sin(2 * pi * 392.0 * t));
                    break;
                case 3:  // a voice-like tone with vibrato, in phrases
                    v = ((beat_index / 4) % 2 == 0 ? 0.25 : 0.0) *
                        std::sin(2 * pi * 440.0 * t + 3.0 * std::sin(2 * pi * 5.0 * t)) * (0.6 + 0.4 * std::sin(2 * pi * 880.0 * t));
                    break;
                case 4:
                    v = 0.15 * std::exp(-std::fmod(t, beat / 2) * 8.0) * std::sin(2 * pi * 196.0 * t) *
                        (1.0 + 0.5 * std::sin(2 * pi * 587.0 * t));
                    break;
                default:
                    v = 0.05 * noise(rng) * (0.5 + 0.5 * std::sin(2 * pi * 0.25 * t));
                    break;
            }
            tap(0, i) = v * (1.0 - pan);
            tap(1, i) = v * pan;
        }
        d.names.push_back(all_names[k % 6] + (k >= 6 ? std::to_string(k) : std::string()));
        d.taps.push_back(std::move(tap));
    }
    // Master chain: a slow gain rider followed by a soft clipper.
    d.mix = AudioBuffer(2, n, 0.0);
    double env = 0.0;
    const double a = std::exp(-1.0 / (0.05 * static_cast<double>(sr)));
    for (int64_t i = 0; i < n; ++i) {
        double l = 0, r = 0;
        for (auto& tap : d.taps) {
            l += tap(0, i);
            r += tap(1, i);
        }
        const double level = std::max(std::abs(l), std::abs(r));
        env = a * env + (1 - a) * level;
        const double g = 1.4 / (1.0 + 1.5 * env);
        d.mix(0, i) = std::tanh(l * g * 1.1) / 1.1;
        d.mix(1, i) = std::tanh(r * g * 1.1) / 1.1;
    }
    return d;
}

// Writes <dir>/taps/<name>.wav and <dir>/mix/<mix_name>.
inline DemoTaps write_demo_project(const std::string& dir, int64_t sr, double seconds, int count = 4,
                                   const std::string& mix_name = "Song.wav") {
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/taps");
    fs::create_directories(dir + "/mix");
    DemoTaps d = make_demo_taps(sr, seconds, count);
    for (std::size_t k = 0; k < d.names.size(); ++k) write_audio(dir + "/taps/" + d.names[k] + ".wav", d.taps[k], sr);
    write_audio(dir + "/mix/" + mix_name, d.mix, sr);
    return d;
}

}  // namespace varnel::demo
