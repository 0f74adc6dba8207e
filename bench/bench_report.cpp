// The contamination report on a generated project: every stem is its tap
// scaled, plus a little of the next tap, so every band has work to do.
//   bench_report                          3-minute stereo project at 44.1 kHz, 12 stems
//   bench_report --benchmark_filter=Minute  60 s stereo at 44.1 kHz, 4 stems
//   bench_report --benchmark_filter=Scaled  20 s, 2 stems, by worker count
//   bench_report --benchmark_filter=Band    one band of one 60 s channel, on one thread:
//                                         its row transforms (BandRows) and its gain
//                                         pass (BandGain), for a band written in blocks,
//                                         one kept as rows twiddled by blocks and one
//                                         twiddled row by row; bytes are the rows'
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>

#include "platform/fft.h"
#include "report/band_gain.h"
#include "report/band_masks.h"
#include "report/leak_plan.h"
#include "report/report.h"
#include "report/report_workers.h"
#include "report/series_stats.h"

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

// One band of one channel: its packed spectra and the slot its rows go to.
struct Band {
    static constexpr int64_t sr = 44100;
    int64_t n = 60 * sr;
    int64_t nfft = int64_t{1} << 22;
    StreamedBandMasks M{nfft, static_cast<double>(sr), 128};
    LeakSetup setup = report_leak_setup(2, 2, n, sr, M, nfft, 1, std::numeric_limits<int64_t>::max());
    BandInverse inverse{nfft};
    LeakSizes sizes{setup, inverse};
    BandShape shape;
    fft::Buffer<std::complex<double>> x, y, work;
    fft::Buffer<double> frames, row;

    explicit Band(std::size_t k) : shape(sizes.bands[k]) {
        std::mt19937 rng(1);
        std::normal_distribution<double> g(0.0, 0.1);
        std::vector<double> tap(static_cast<std::size_t>(n)), stem(tap.size());
        for (std::size_t i = 0; i < tap.size(); ++i) {
            tap[i] = g(rng);
            stem[i] = 0.9 * tap[i] + g(rng) * 0.05;
        }
        SpectrumPair pair(nfft);
        pair.compute(stem, tap);
        const std::size_t K = shape.hi - shape.lo;
        x = fft::allocate<std::complex<double>>(K);
        y = fft::allocate<std::complex<double>>(K);
        std::vector<double> mask(K);
        M.normalized_range(static_cast<int64_t>(k), shape.lo, shape.hi, mask.data());
        pair.pack(mask.data(), shape.lo, shape.hi, x.get(), y.get());
        work = fft::allocate<std::complex<double>>(sizes.scratch);
        frames = fft::allocate<double>(sizes.most_values);
        row = fft::allocate<double>(static_cast<std::size_t>(n));
        std::fill(row.get(), row.get() + n, 0.0);
        transform();
    }

    void transform() {
        const PackedBand band{x.get(), y.get(), shape.lo, shape.hi, shape.S};
        const std::size_t R = shape.R;
        if (shape.blocked) {
            const BandFrames out{frames.get(), frames.get() + shape.values() / 2, n};
            inverse.rows_in_blocks(band, 0, R, out, shape.layout(), work.get());
            return;
        }
        const KeptRows kept{reinterpret_cast<std::complex<double>*>(frames.get()), shape.stride, shape.columns};
        if (shape.grouped)
            inverse.grouped_rows_kept(band, 0, R, n, kept, work.get());
        else
            inverse.rows_kept(band, 0, R, n, kept, work.get());
    }

    int64_t bytes() const { return n * 2 * static_cast<int64_t>(sizeof(double)); }
};

// Band 10 is written in blocks, band 100 kept as rows twiddled by blocks,
// band 120 twiddled row by row.
void BM_BandRows(benchmark::State& state) {
    Band band(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) band.transform();
    state.SetBytesProcessed(state.iterations() * band.bytes());
}
BENCHMARK(BM_BandRows)->Arg(10)->Arg(100)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_BandGain(benchmark::State& state) {
    Band band(static_cast<std::size_t>(state.range(0)));
    GainPass gain(band.n, band.nfft, report_window(Band::sr), band.sizes.gain_values, 1);
    for (auto _ : state)
        for (std::size_t t = 0; t < gain.tasks(); ++t) gain.add(band.shape, band.frames.get(), false, t, band.row.get());
    state.SetBytesProcessed(state.iterations() * band.bytes());
}
BENCHMARK(BM_BandGain)->Arg(10)->Arg(100)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace
