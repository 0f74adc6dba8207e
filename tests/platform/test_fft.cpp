// Transforms called from several threads at once, their plans made while the
// threads run, give the bits the same transforms give one at a time.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fft.h"

using namespace varnel;

namespace {

// Lengths no other test of this binary transforms, so the threads below are
// the first to plan them.
constexpr std::size_t kLengths[] = {90, 250, 384, 1000, 1536, 2310};

template <class T>
void fill(T* x, std::size_t n, double salt) {
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<T>(std::sin(0.37 * double(i) + salt) + 0.1 * double(i % 7));
}

template <class T>
void append(std::vector<double>& bits, const std::complex<T>* z, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        bits.push_back(z[i].real());
        bits.push_back(z[i].imag());
    }
}

// Real forward then inverse of length n in precision T, on arrays `off`
// elements past an aligned start (1: the plans for unaligned arrays).
template <class T>
void real_round_trip(std::vector<double>& bits, std::size_t n, std::size_t off, double salt) {
    const std::size_t bins = n / 2 + 1;
    auto in = fft::allocate<T>(n + 1);
    auto spectrum = fft::allocate<std::complex<T>>(bins + 1);
    auto back = fft::allocate<T>(n + 1);
    fill(in.get() + off, n, salt);
    fft::r2c(n, in.get() + off, spectrum.get() + off);
    append(bits, spectrum.get() + off, bins);
    fft::c2r(n, spectrum.get() + off, back.get() + off);
    bits.insert(bits.end(), back.get() + off, back.get() + off + n);
}

// Every kind of transform of length n, in one sequence: real forward and
// inverse in both precisions on aligned and unaligned arrays, the complex
// inverse handle and the strided forward handle.
std::vector<double> transform_all(std::size_t n) {
    std::vector<double> bits;
    for (std::size_t off : {0, 1}) {
        real_round_trip<double>(bits, n, off, 1.0);
        real_round_trip<float>(bits, n, off, 2.0);
    }

    auto z = fft::allocate<std::complex<double>>(2 * n);
    auto re = fft::allocate<double>(2 * n);
    fill(re.get(), 2 * n, 3.0);
    for (std::size_t i = 0; i < 2 * n; ++i) z[i] = {re[i], re[(i * 5) % (2 * n)]};
    const fft::ComplexInverse inverse(n);
    inverse(z.get(), z.get());
    append(bits, z.get(), n);
    const fft::ComplexForwardMany forward(n, 2, 1, n);
    forward(z.get());
    append(bits, z.get(), 2 * n);
    return bits;
}

}  // namespace

TEST(Fft, ThreadsPlanningAndTransformingAtOnceGiveTheSerialBits) {
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kCount = std::size(kLengths);
    std::vector<std::vector<std::vector<double>>> got(kThreads, std::vector<std::vector<double>>(kCount));
    std::latch start(kThreads);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Each thread walks the lengths from another one, so that
                // several plans are made at the same time as others are used.
                for (std::size_t k = 0; k < kCount; ++k) {
                    const std::size_t i = (k + t) % kCount;
                    got[t][i] = transform_all(kLengths[i]);
                }
            });
    }
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::vector<double> serial = transform_all(kLengths[i]);
        for (std::size_t t = 0; t < kThreads; ++t) {
            ASSERT_EQ(got[t][i].size(), serial.size());
            EXPECT_EQ(std::memcmp(got[t][i].data(), serial.data(), serial.size() * sizeof(double)), 0)
                << "length " << kLengths[i] << ", thread " << t;
        }
    }
}

// The report's spectra transform their short passes out of place, trusting
// that this gives the in-place plan's bits (which only adds a copy through a
// buffer): the lengths and counts it uses, compared bit for bit.
TEST(Fft, StridedForwardOutOfPlaceGivesTheInPlaceBits) {
    for (std::size_t n = 2; n <= 32768; n *= 2) {
        for (std::size_t count : {2, 4, 8}) {
            const std::size_t values = n * count;
            auto in = fft::allocate<std::complex<double>>(values);
            auto out = fft::allocate<std::complex<double>>(values);
            auto re = fft::allocate<double>(2 * values);
            fill(re.get(), 2 * values, static_cast<double>(n + count));
            for (std::size_t i = 0; i < values; ++i) in[i] = {re[2 * i], re[2 * i + 1]};
            fft::ComplexForwardMany(n, count, 1, n, /*in_place=*/false)(in.get(), out.get());
            fft::ComplexForwardMany(n, count, 1, n)(in.get());
            EXPECT_EQ(std::memcmp(in.get(), out.get(), values * sizeof(std::complex<double>)), 0)
                << "length " << n << ", count " << count;
        }
    }
}
