// The allocation transform pair on a 20 s row at 44.1 kHz, beside bare loops
// of FFTW executes over the same 2048-point frames.
//
// Bare forward: one r2c per frame straight from the zero-extended signal into a
// frame-major buffer (no window, no scaling, no transposition). Bare inverse:
// copy each frame's bins to a scratch and run one c2r (no window, no
// overlap-add). The bare loops split their frames over threads the way the
// transform does; "fftw_threads" runs the same loop with FFTW's own threaded
// plans instead. Every transform benchmark reports x_bare: its fastest
// iteration over the fastest bare iteration with the same number of threads.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "c14/constants.h"
#include "c14/transform.h"

using namespace varnel;

namespace {

constexpr int64_t kFrames = 20 * 44100;
constexpr int64_t kStride = C14_BINS + 1;

using Clock = std::chrono::steady_clock;

struct Fixture {
    std::vector<double> signal;
    int64_t F;
    double* padded;             // 1024 zeros, the signal, 1024 + P zeros
    fftw_complex* frame_major;  // F x kStride bins
    fftw_plan forward_plan, inverse_plan;

    Fixture() : signal(kFrames), F(c14_frame_count(kFrames)) {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (auto& v : signal) v = u(rng);
        const int64_t extended = (F - 1) * C14_HOP + C14_NFFT;
        padded = fftw_alloc_real(extended);
        std::fill(padded, padded + extended, 0.0);
        std::copy(signal.begin(), signal.end(), padded + C14_NFFT / 2);
        frame_major = fftw_alloc_complex(F * kStride);
        std::memset(frame_major, 0, sizeof(fftw_complex) * F * kStride);
        double* r = fftw_alloc_real(C14_NFFT);
        fftw_complex* c = fftw_alloc_complex(C14_BINS);
        forward_plan = fftw_plan_dft_r2c_1d(int(C14_NFFT), r, c, FFTW_MEASURE);
        inverse_plan = fftw_plan_dft_c2r_1d(int(C14_NFFT), c, r, FFTW_MEASURE);
        fftw_free(r);
        fftw_free(c);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Fn>
void split(int64_t units, int workers, Fn fn) {
    std::vector<std::thread> threads;
    for (int t = 1; t < workers; ++t)
        threads.emplace_back([&, t] { fn(units * t / workers, units * (t + 1) / workers); });
    fn(0, units / workers);
    for (auto& th : threads) th.join();
}

void bare_forward(Fixture& fx, int workers) {
    split(fx.F, workers, [&](int64_t f0, int64_t f1) {
        for (int64_t f = f0; f < f1; ++f)
            fftw_execute_dft_r2c(fx.forward_plan, fx.padded + f * C14_HOP, fx.frame_major + f * kStride);
    });
}

void bare_inverse(Fixture& fx, int workers) {
    split(fx.F, workers, [&](int64_t f0, int64_t f1) {
        fftw_complex* bins = fftw_alloc_complex(C14_BINS);
        double* seg = fftw_alloc_real(C14_NFFT);
        for (int64_t f = f0; f < f1; ++f) {
            std::memcpy(bins, fx.frame_major + f * kStride, sizeof(fftw_complex) * C14_BINS);
            fftw_execute_dft_c2r(fx.inverse_plan, bins, seg);
        }
        benchmark::DoNotOptimize(seg[7]);
        fftw_free(bins);
        fftw_free(seg);
    });
}

// Fastest of a few runs of a bare loop, cached per (direction, workers).
double bare_seconds(bool inverse, int workers) {
    static std::map<std::pair<bool, int>, double> cache;
    auto key = std::make_pair(inverse, workers);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    Fixture& fx = fixture();
    double best = 1e30;
    for (int rep = 0; rep < 15; ++rep) {
        auto t0 = Clock::now();
        inverse ? bare_inverse(fx, workers) : bare_forward(fx, workers);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return cache[key] = best;
}

// Runs body once per iteration, timing each, and reports x_bare.
template <class Body>
void timed(benchmark::State& state, bool inverse, int workers, Body body) {
    double best = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters["x_bare"] = best / bare_seconds(inverse, workers);
    state.counters["best_ms"] = best * 1e3;
}

void BM_BareForward(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    for (auto _ : state) bare_forward(fx, workers);
}

void BM_BareInverse(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    for (auto _ : state) bare_inverse(fx, workers);
}

// The same bare forward loop with FFTW's own threads inside every 2048-point FFT.
void BM_BareForwardFftwThreads(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    fftw_init_threads();
    fftw_plan_with_nthreads(workers);
    double* r = fftw_alloc_real(C14_NFFT);
    fftw_complex* c = fftw_alloc_complex(C14_BINS);
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(C14_NFFT), r, c, FFTW_MEASURE);
    fftw_plan_with_nthreads(1);
    for (auto _ : state)
        for (int64_t f = 0; f < fx.F; ++f)
            fftw_execute_dft_r2c(plan, fx.padded + f * C14_HOP, fx.frame_major + f * kStride);
    fftw_destroy_plan(plan);
    fftw_free(r);
    fftw_free(c);
}

void BM_Transform(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    timed(state, false, workers, [&] {
        auto stft = _c14_transform(fx.signal, 44100, workers);
        benchmark::DoNotOptimize(stft.data());
    });
}

// Into a reused matrix: the same work without allocating and first-touching the result.
void BM_TransformInto(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    Matrix<std::complex<double>> out(C14_BINS, fx.F);
    timed(state, false, workers, [&] {
        _c14_transform(fx.signal, out.view(), workers);
        benchmark::ClobberMemory();
    });
}

void BM_TransformSingle(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    std::vector<float> xf(fx.signal.begin(), fx.signal.end());
    timed(state, false, workers, [&] {
        auto stft = _c14_transform(std::span<const float>(xf), 44100, workers);
        benchmark::DoNotOptimize(stft.data());
    });
}

void BM_Inverse(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    auto stft = _c14_transform(fx.signal, 44100, 4);
    timed(state, true, workers, [&] {
        auto out = _c14_inverse(stft, kFrames, 44100, workers);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_InverseInto(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    auto stft = _c14_transform(fx.signal, 44100, 4);
    std::vector<double> out(kFrames);
    timed(state, true, workers, [&] {
        _c14_inverse(stft, out, workers);
        benchmark::ClobberMemory();
    });
}

void BM_InverseSingle(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    Matrix<std::complex<float>> stft(C14_BINS, fx.F);
    _c14_transform(fx.signal, stft.view(), 4);
    timed(state, true, workers, [&] {
        auto out = _c14_inverse(stft, kFrames, 44100, workers);
        benchmark::DoNotOptimize(out.data());
    });
}

// Weights x single-precision spectrum, the renderer's allocation step, fused.
void BM_InverseWeighted(benchmark::State& state) {
    Fixture& fx = fixture();
    const int workers = int(state.range(0));
    Matrix<std::complex<float>> stft(C14_BINS, fx.F);
    _c14_transform(fx.signal, stft.view(), 4);
    Matrix<double> weights(C14_BINS, fx.F, 0.5);
    std::vector<double> out(kFrames);
    timed(state, true, workers, [&] {
        _c14_inverse(weights, stft, out, workers);
        benchmark::ClobberMemory();
    });
}

#define WORKERS ->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()

BENCHMARK(BM_BareForward) WORKERS;
BENCHMARK(BM_BareForwardFftwThreads)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transform) WORKERS;
BENCHMARK(BM_TransformInto) WORKERS;
BENCHMARK(BM_TransformSingle) WORKERS;
BENCHMARK(BM_BareInverse) WORKERS;
BENCHMARK(BM_Inverse) WORKERS;
BENCHMARK(BM_InverseInto) WORKERS;
BENCHMARK(BM_InverseSingle) WORKERS;
BENCHMARK(BM_InverseWeighted) WORKERS;

}  // namespace
