// The contamination report on a generated project: every stem is its tap
// scaled, plus a little of the next tap, so every band has work to do.
//   bench_report                          3-minute stereo project at 44.1 kHz, 12 stems
//   bench_report --benchmark_filter=Minute  60 s stereo at 44.1 kHz, 4 stems
//   bench_report --benchmark_filter=Scaled  20 s, 2 stems, by worker count
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>

#include "report/band_masks.h"
#include "report/report.h"
#include "report/report_workers.h"

namespace {

using namespace varnel;

struct Project {
    int64_t sr = 44100;
    int64_t n = 0;
    int64_t nfft = 0;
    std::vector<std::string> names;
    StemMap est;
    StemMap tap_buffers;
    StemViewMap taps;
};

Project make_project(double seconds, int stems) {
    Project p;
    p.n = static_cast<int64_t>(seconds * static_cast<double>(p.sr));
    p.nfft = int64_t{1} << static_cast<int>(std::ceil(std::log2(static_cast<double>(p.n + 1))));
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0.0, 0.1);
    for (int s = 0; s < stems; ++s) {
        AudioBuffer tap(2, static_cast<std::size_t>(p.n));
        for (double& v : tap.flat()) v = g(rng);
        p.names.push_back("stem" + std::to_string(s));
        p.tap_buffers.set(p.names.back(), std::move(tap));
    }
    for (int s = 0; s < stems; ++s) {
        const AudioBuffer& own = p.tap_buffers[s].second;
        const AudioBuffer& next = p.tap_buffers[(s + 1) % stems].second;
        AudioBuffer stem(2, static_cast<std::size_t>(p.n));
        for (std::size_t i = 0; i < stem.size(); ++i) stem.data()[i] = 0.9 * own.data()[i] + 0.05 * next.data()[i];
        p.est.set(p.names[s], std::move(stem));
    }
    for (const auto& [name, buf] : p.tap_buffers) p.taps.set(name, buf.view());
    return p;
}

void run_report(benchmark::State& state, double seconds, int stems, int workers) {
    const Project p = make_project(seconds, stems);
    const StreamedBandMasks M(p.nfft, static_cast<double>(p.sr), 128);
    for (auto _ : state) {
        std::ostringstream sink;
        auto* old = std::cout.rdbuf(sink.rdbuf());
        report(p.est, p.taps, p.names, p.sr, M, p.nfft, p.n, workers);
        std::cout.rdbuf(old);
        benchmark::DoNotOptimize(sink.str());
    }
    state.counters["workers"] = workers > 0 ? workers : report_worker_count();
}

void BM_ReportFullSong(benchmark::State& state) { run_report(state, 180.0, 12, 0); }
BENCHMARK(BM_ReportFullSong)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ReportMinute(benchmark::State& state) { run_report(state, 60.0, 4, 0); }
BENCHMARK(BM_ReportMinute)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ReportScaled(benchmark::State& state) { run_report(state, 20.0, 2, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ReportScaled)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
