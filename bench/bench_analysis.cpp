// Alignment of a full project and the excerpt analysis of a long mix.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/alignment.h"
#include "analysis/excerpt.h"
#include "core/audio.h"

using namespace varnel;

namespace {

// Times two analyses of synthetic audio. The alignment run uses a project built once and shared;
// aligning shifts the taps in place, so each iteration starts from a new copy and then checks how
// many lags were applied. The excerpt run reads one const mix in every iteration. Seeds are fixed,
// so the signals repeat from run to run.
constexpr int64_t kRate = 44100;

AudioBuffer noise_tap(int64_t n, uint64_t seed, double amplitude) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> dist(0.0, amplitude);
    AudioBuffer a(2, static_cast<std::size_t>(n));
    for (double& v : a.flat()) v = dist(rng);
    return a;
}

// 3 minutes, 12 taps; every third tap was bounced a few frames off.
struct Project {
    AudioBuffer mix;
    StemMap taps;
};

const Project& project() {
    static const Project p = [] {
        const int64_t n = 180 * kRate;
        Project pr;
        pr.mix = AudioBuffer(2, static_cast<std::size_t>(n), 0.0);
        for (int i = 0; i < 12; ++i) {
            AudioBuffer tap = noise_tap(n, 100 + i, 0.05 + 0.01 * i);
            // Summed before the shift below, so the mix keeps the position that alignment has to
            // recover.
            for (std::size_t k = 0; k < tap.size(); ++k) pr.mix.data()[k] += tap.data()[k];
            // Taps 0, 3, 6 and 9 get 17, 50, 83 and 116 frames, all above the 2 frames up to which
            // alignment ignores a lag. Negating the offset makes the tap early, so the lag that
            // restores it is positive.
            const int64_t offset = (i % 3 == 0) ? 17 + 11 * i : 0;
            pr.taps.set("tap " + std::to_string(i), offset ? align_tap(std::move(tap), -offset) : std::move(tap));
        }
        return pr;
    }();
    return p;
}

void BM_AlignTapsToMix(benchmark::State& state) {
    const Project& p = project();
    StemMap taps;
    for (auto _ : state) {
        // Fresh taps for every run; copying and freeing them is not timed.
        state.PauseTiming();
        taps = StemMap();
        taps = p.taps;
        state.ResumeTiming();
        LagMap lags = align_taps_to_mix(p.mix, taps, kRate);
        benchmark::DoNotOptimize(lags);
        // One lag for each of the four shifted taps; the others must add none.
        if (lags.size() != 4) state.SkipWithError("unexpected lags");
    }
}
// Lags are measured on pool threads, which the calling thread's CPU time would leave out.
BENCHMARK(BM_AlignTapsToMix)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 5 minutes of a 120 bpm groove: kick on the beats, noise snare on 2 and 4, hats on eighths.
AudioBuffer groove_mix() {
    const int64_t n = 300 * kRate;
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double beat = 0.5;
    for (int b = 0; b * beat < 300.0; ++b) {
        // A beat is 22050 frames and a hit at most 11025, so hits never overlap.
        const int64_t s0 = static_cast<int64_t>(b * beat * kRate);
        for (int64_t i = 0; i < kRate / 4 && s0 + i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            double v = 0.6 * std::sin(2 * std::numbers::pi * 55.0 * t) * std::exp(-t / 0.08);
            if (b % 2 == 1) v += 0.1 * noise(rng) * std::exp(-t / 0.05);
            v += 0.05 * noise(rng) * std::exp(-t / 0.015);
            x[s0 + i] += v;
        }
    }
    AudioBuffer mix(2, static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) mix(0, i) = mix(1, i) = x[i];
    return mix;
}

void BM_SuggestExcerpt(benchmark::State& state) {
    static const AudioBuffer mix = groove_mix();
    for (auto _ : state) {
        ExcerptSuggestion s = suggest_excerpt(mix, kRate, 30.0);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SuggestExcerpt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
