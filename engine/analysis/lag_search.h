// Whole-sample lag of one mono signal against another, by FFT cross-correlation.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fft.h"

namespace varnel {

// Transform buffers reused by a series of measurements on one thread, so a
// long run of them touches fresh memory only once.
struct LagScratch {
    fft::Buffer<double> real;
    fft::Buffer<std::complex<double>> A;
    fft::Buffer<std::complex<double>> B;
    std::size_t capacity = 0;  // transform length the buffers hold
    void reserve(std::size_t N);
};

// Lag of b_mono against a_mono measured on one stretch of at most 10 s centred
// on the loudest half second of b_mono. Positive D: b's content occurs D
// samples later in a (a[t + D] matches b[t]). 0 for a stretch shorter than 1024
// samples, a silent stretch of b, or a peak not above 1.02 x the lag-0 value.
// The two signals are expected to have the same length; only the shorter
// length is used.
int64_t _find_lag_window(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr,
                         double max_ms = 200.0);
int64_t _find_lag_window(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr, double max_ms,
                         LagScratch& scratch);

// The lag used for alignment: the whole-signal measurement, returned only when
// it exceeds 2 samples in magnitude and a majority of up to four window votes
// agrees with it; otherwise 0. Only the first min(len a, len b) samples count.
int64_t find_lag(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr,
                 double max_ms = 200.0);
int64_t find_lag(std::span<const double> a_mono, std::span<const double> b_mono, int64_t sr, double max_ms,
                 LagScratch& scratch);

// The peak pick of one measurement, exposed for tests: `corr` holds the
// correlation as an inverse transform of length N (lag k >= 0 at k, lag -k at
// N - k). Lags -L .. L are searched, lags of `valid` or more in magnitude read
// as 0; the first largest magnitude wins; 0 unless that peak is strictly above
// 1.02 x the magnitude at lag 0.
int64_t _lag_of_peak(std::span<const double> corr, int64_t L, int64_t valid);

}  // namespace varnel
