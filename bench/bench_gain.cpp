// The shared gain model and the level meter on a song-sized project: a
// 4-minute stereo mix at 44.1 kHz with 12 taps.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "gain/gain_model.h"
#include "gain/levels.h"

namespace {

using namespace varnel;

constexpr int64_t kRate = 44100;
constexpr std::size_t kFrames = 4 * 60 * kRate;
constexpr std::size_t kChannels = 2;
constexpr int kTaps = 12;

struct Project {
    AudioBuffer mix;
    StemMap taps;
};

// Noise taps with slow level changes; the mix is their sum through a gentle
// time-varying gain, so the model has something to follow.
const Project& project() {
    static const Project p = [] {
        Project out;
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> dist(-0.05, 0.05);
        out.mix = AudioBuffer(kChannels, kFrames, 0.0);
        for (int k = 0; k < kTaps; ++k) {
            AudioBuffer tap(kChannels, kFrames);
            for (std::size_t ch = 0; ch < kChannels; ++ch) {
                double* t = tap.row(ch).data();
                for (std::size_t i = 0; i < kFrames; ++i) t[i] = dist(rng) * (1.0 + 0.5 * std::sin(i * 1e-5 * (k + 1)));
            }
            for (std::size_t i = 0; i < tap.size(); ++i) out.mix.data()[i] += tap.data()[i];
            out.taps.set("tap " + std::to_string(k), std::move(tap));
        }
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
            double* m = out.mix.row(ch).data();
            for (std::size_t i = 0; i < kFrames; ++i) m[i] *= 0.8 + 0.2 * std::cos(i * 3e-6);
        }
        return out;
    }();
    return p;
}

// Fresh pages are slow to fault in on some virtual machines (hundreds of
// MB/s), which would swamp the model's own work: keep freed blocks in the heap
// so that every timed run after the first reuses touched memory.
void keep_freed_memory() {
#if defined(__GLIBC__)
    static const bool once = [] {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, -1);
        return true;
    }();
    (void)once;
#endif
}

void BM_SharedSingleBandModel(benchmark::State& state) {
    keep_freed_memory();
    const Project& p = project();
    {
        GainModelResult warm = shared_single_band_model(p.mix, p.taps, kRate, 30.0, 120.0);
        benchmark::DoNotOptimize(warm.model_sum.data());
    }
    for (auto _ : state) {
        GainModelResult r = shared_single_band_model(p.mix, p.taps, kRate, 30.0, 120.0);
        benchmark::DoNotOptimize(r.model_sum.data());
    }
    state.counters["tap_bytes"] = static_cast<double>(kTaps * kChannels * kFrames * sizeof(double));
}
BENCHMARK(BM_SharedSingleBandModel)->Unit(benchmark::kMillisecond)->Iterations(5);

// One channel's gain curve alone: the two running averages and the smoothing.
void BM_LsGainOneChannel(benchmark::State& state) {
    keep_freed_memory();
    const Project& p = project();
    const AudioBuffer& tap = p.taps[0].second;
    for (auto _ : state) {
        std::vector<double> g = ls_gain(p.mix.row(0), tap.row(0), 1323, 5293);
        benchmark::DoNotOptimize(g.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFrames));
}
BENCHMARK(BM_LsGainOneChannel)->Unit(benchmark::kMillisecond);

void BM_LevelsOfMix(benchmark::State& state) {
    keep_freed_memory();
    const Project& p = project();
    for (auto _ : state) benchmark::DoNotOptimize(levels(p.mix.view()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.mix.size() * sizeof(double)));
}
BENCHMARK(BM_LevelsOfMix)->Unit(benchmark::kMillisecond);

void BM_LevelsOfFloatStem(benchmark::State& state) {
    keep_freed_memory();
    Matrix<float> stem(kChannels, kFrames);
    const Project& p = project();
    for (std::size_t i = 0; i < stem.size(); ++i) stem.data()[i] = static_cast<float>(p.mix.data()[i]);
    for (auto _ : state) benchmark::DoNotOptimize(levels(stem.view()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stem.size() * sizeof(float)));
}
BENCHMARK(BM_LevelsOfFloatStem)->Unit(benchmark::kMillisecond);

}  // namespace
