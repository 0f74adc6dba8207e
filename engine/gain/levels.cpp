#include "gain/levels.h"

#include <cmath>
#include <cstddef>

namespace varnel {

namespace {

// Pairwise sum of squares in the element type T: blocks of 128 values are
// summed with eight interleaved accumulators, larger runs are split in half.
// Keeps the rounding error logarithmic in the length, which matters for
// 32-bit sums over millions of samples.
template <class T>
T pairwise_sum_squares(const T* x, std::size_t n) {
    if (n < 8) {
        T s = T(0);
        for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
        return s;
    }
    if (n <= 128) {
        T r[8];
        for (int k = 0; k < 8; ++k) r[k] = x[k] * x[k];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k) r[k] += x[i + k] * x[i + k];
        T s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += x[i] * x[i];
        return s;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum_squares(x, half) + pairwise_sum_squares(x + half, n - half);
}

template <class T>
T max_abs(const T* x, std::size_t n) {
    T m = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        T a = std::fabs(x[i]);
        m = a > m ? a : m;
    }
    return m;
}

double to_dbfs(double v) { return v <= 0.0 ? -999.0 : 20.0 * std::log10(v); }

template <class T>
std::pair<double, double> measure(MatrixView<const T> x) {
    const std::size_t count = x.rows * x.cols;
    if (count == 0) return {-999.0, -999.0};
    T peak = T(0);
    T sum = T(0);
    if (x.rows == 1 || x.stride == x.cols) {
        peak = max_abs(x.data, count);
        sum = pairwise_sum_squares(x.data, count);
    } else {
        for (std::size_t r = 0; r < x.rows; ++r) {
            const T* row = x.data + r * x.stride;
            T m = max_abs(row, x.cols);
            peak = m > peak ? m : peak;
            sum += pairwise_sum_squares(row, x.cols);
        }
    }
    // Squares are never negative, so a NaN sum means a NaN sample; the
    // maximum above skips NaN and has to be told.
    if (std::isnan(sum)) return {NAN, NAN};
    // The quotient rounded once to T: exact even where the count itself is
    // not representable in T.
    T mean = static_cast<T>(static_cast<double>(sum) / static_cast<double>(count));
    T rms = std::sqrt(mean);
    return {to_dbfs(static_cast<double>(peak)), to_dbfs(static_cast<double>(rms))};
}

}  // namespace

std::pair<double, double> levels(MatrixView<const double> x) { return measure(x); }

std::pair<double, double> levels(MatrixView<const float> x) { return measure(x); }

std::pair<double, double> levels(std::span<const double> x) {
    return measure(MatrixView<const double>{x.data(), 1, x.size(), x.size()});
}

double sum_of_squares(std::span<const double> x) { return pairwise_sum_squares(x.data(), x.size()); }

double rms_level(double sum, std::size_t count) {
    if (count == 0) return -999.0;
    if (std::isnan(sum)) return NAN;
    return to_dbfs(std::sqrt(sum / static_cast<double>(count)));
}

}  // namespace varnel
