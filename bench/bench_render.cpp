// Channel render of 30 s at 44.1 kHz with 8 stems (with 1, 2 and 4 workers:
// 2 is what each interval of a long song gets on an 8-core machine), and stem
// scoring alone.
//
//   bench_render --benchmark_counters_tabular=true
//
// Counters: s_per_stem_s = wall seconds per stem per second of audio;
// peak_rss_MB = the process's peak resident memory so far.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "c14/constants.h"
#include "c14/transform.h"
#include "platform/tempdir.h"
#include "render/channel.h"
#include "render/state.h"

namespace {

using namespace varnel;

// Times the render of one synthetic channel and the scoring of one stem. Both benchmarks read the
// same channel, built once from a fixed seed outside the timed loops. The render run also takes
// its own wall time, to report a cost per stem and second of audio; the scoring run prepares a
// spectrum and render state once, then scores against that state repeatedly.
constexpr int64_t kSr = 44100;
constexpr double kSeconds = 30.0;
constexpr int kStems = 8;

double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
#if defined(__APPLE__)
    // macOS gives ru_maxrss in bytes, Linux in kilobytes, hence the two divisors.
    return static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
#else
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
#endif
}

struct Channel {
    std::vector<std::vector<double>> models;
    std::vector<double> residual;
};

const Channel& channel() {
    static const Channel c = [] {
        Channel ch;
        const auto n = static_cast<std::size_t>(kSeconds * kSr);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 0.1);
        for (int i = 0; i < kStems; ++i) {
            std::vector<double> m(n);
            const double hz = 110.0 * (i + 1);
            for (std::size_t j = 0; j < n; ++j) {
                const double t = static_cast<double>(j) / kSr;
                // Stem i pulses 1 + 0.25 i times a second, at full level for the first 30% of a
                // pulse and a tenth after: stem 4 opens twice a second for 0.15 s.
                const double gate = std::fmod(t * (1.0 + 0.25 * i), 1.0) < 0.3 ? 1.0 : 0.1;
                m[j] = gate * (0.3 * std::sin(2.0 * M_PI * hz * t) + noise(rng));
            }
            ch.models.push_back(std::move(m));
        }
        ch.residual.resize(n);
        for (auto& v : ch.residual) v = 0.2 * noise(rng);
        return ch;
    }();
    return c;
}

void BM_ChannelRender(benchmark::State& state) {
    const Channel& ch = channel();
    // Spans into the static channel, which outlives them; no samples are copied.
    std::vector<std::span<const double>> models(ch.models.begin(), ch.models.end());
    ChannelRenderOptions opt;
    opt.workers = static_cast<int>(state.range(0));
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = render_transient_release_tail_channel(models, ch.residual, kSr, opt);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out.data());
    }
    // The divisor is 240, so a 12 s render reports 0.05.
    state.counters["s_per_stem_s"] = seconds / (kStems * kSeconds);
    // The peak covers the whole process and never falls, so a later worker count can inherit it
    // from an earlier one.
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ChannelRender)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ScoreSource(benchmark::State& state) {
    const Channel& ch = channel();
    const auto n = static_cast<int64_t>(ch.residual.size());
    // Declared before st, so it is destroyed after it.
    ScratchDirectory dir("varnel-c14-");
    const int64_t F = c14_frame_count(n);
    Matrix<std::complex<float>> spectrum(C14_BINS, F);
    _c14_transform(ch.residual, spectrum.view(), 1);
    C14RenderState st({ch.models[0]}, n, kSr, std::move(spectrum), Matrix<float>(C14_BINS, F, 1e-4f), dir);
    for (auto _ : state) benchmark::DoNotOptimize(score_source(st, {0, ch.models[0]}));
    state.counters["cells"] = static_cast<double>(st.cells());
    // The inverted rate is time / (iterations * cells * 1e-9): a million cells scored in 2 ms
    // gives 0.002 / 0.001 = 2 ns.
    state.counters["ns_per_cell"] =
        benchmark::Counter(static_cast<double>(st.cells()) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScoreSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
