/*
 * Numeric passes over matrices and spans: a smooth ramp between two edges, a centred moving
 * average along rows, a mean of preceding values, a decaying maximum over earlier frames, and
 * masked score shares. Where both float and double are served, the public overloads mostly forward
 * to one template in an unnamed namespace. For the moving average, the history and the shares, the
 * value-returning forms allocate a result and then run the form that writes into the caller's
 * view. Only the moving average can use a thread pool, and it does not return or throw while one
 * of its bands is still running.
 */
#include "c14/array_ops.h"
#include "core/arith.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "c14/constants.h"
#include "c14/kernel.h"


namespace varnel {

namespace {

void check_shape(std::size_t rows, std::size_t cols, std::size_t out_rows, std::size_t out_cols) {
    if (rows != out_rows || cols != out_cols) throw ValueError("output must have the shape of the input");
}

// ---- smoothstep ----------------------------------------------------------

// The ramp in the arithmetic of T: for float the edges and the width are
// rounded to float first, so 32-bit data never widens.
template <class T>
struct Ramp {
    // Lower edge, where the ramp leaves 0.
    T e0;
    // Distance over which the ramp climbs to 1; at least 1e-12 unless it is NaN, so the division
    // in operator() never meets a zero.
    T width;
    Ramp(double edge0, double edge1) {
        double w = edge1 - edge0;
        // Equal or reversed edges turn the ramp into a step at edge0: with both edges at 0.5, a
        // value of 0.5 gives 0 and 0.6 gives 1.
        if (1e-12 > w) w = 1e-12;  // a NaN width passes unchanged
        e0 = static_cast<T>(edge0);
        width = static_cast<T>(w);
    }
    T operator()(T v) const {
        T t = (v - e0) / width;
        // Clip keeping NaN: neither comparison holds for it.
        t = t < T(0) ? T(0) : (t > T(1) ? T(1) : t);
        // Cubic 3t^2 - 2t^3, flat at both ends. With edges 0 and 1, a value of 0.25 gives 0.0625 *
        // 2.5 = 0.15625.
        return (t * t) * (T(3) - T(2) * t);
    }
};

template <class T>
Matrix<T> smoothstep_matrix(MatrixView<const T> value, double edge0, double edge1) {
    const Ramp<T> ramp(edge0, edge1);
    Matrix<T> out(value.rows, value.cols);
    for (std::size_t r = 0; r < value.rows; ++r) {
        // Input rows lie `stride` elements apart, which need not equal the column count, so each
        // row pointer is computed afresh.
        const T* in = value.data + r * value.stride;
        T* o = out.row(r).data();
        for (std::size_t c = 0; c < value.cols; ++c) o[c] = ramp(in[c]);
    }
    return out;
}

template <class T>
std::vector<T> smoothstep_span(std::span<const T> value, double edge0, double edge1) {
    const Ramp<T> ramp(edge0, edge1);
    std::vector<T> out(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = ramp(value[i]);
    return out;
}

// ---- moving average with repeated edges ------------------------------------

// Scratch of one thread filtering rows one after another.
struct FilterScratch {
    // One row widened to 64-bit, with its edge values repeated on both sides.
    std::vector<double> pad;
    // One running total for each output of the row.
    std::vector<double> acc;
};

// Windows up to this length are summed directly (vectorised across outputs);
// longer ones use a compensated running sum.
constexpr int64_t kDirectWindow = 64;

// Output i is the mean of x[i - size/2 .. i - size/2 + size - 1], positions
// before the start taking x[0] and after the end x[n - 1]; the mean is
// formed in 64-bit and stored as T.
template <class T>
void filter_row(const T* x, T* out, int64_t n, int64_t size, FilterScratch& scratch) {
    // An empty row has no x[0] or x[n - 1] to repeat, and the clamps below would get an upper
    // bound under their lower one.
    if (n == 0) return;
    const int64_t before = size / 2;
    // Holds the window length itself, not its reciprocal; the sums are divided by it.
    const double inv_count = static_cast<double>(size);
    if (size <= kDirectWindow) {
        // Every output needs `size` consecutive entries. With n = 5 and size = 4, before is 2 and
        // the 8 entries are x0 x0 x0 x1 x2 x3 x4 x4; output 0 averages the first four.
        const int64_t padded = n + size - 1;
        scratch.pad.resize(static_cast<std::size_t>(padded));
        scratch.acc.assign(static_cast<std::size_t>(n), 0.0);
        double* pad = scratch.pad.data();
        double* acc = scratch.acc.data();
        for (int64_t k = 0; k < padded; ++k) {
            int64_t j = std::clamp<int64_t>(k - before, 0, n - 1);
            pad[k] = static_cast<double>(x[j]);
        }
        // The window offset is the outer loop, so each inner pass adds a shifted copy of the row
        // to all totals at once. Output i ends up with pad[i] .. pad[i + size - 1].
        for (int64_t k = 0; k < size; ++k) {
            const double* p = pad + k;
            for (int64_t i = 0; i < n; ++i) acc[i] += p[i];
        }
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(acc[i] / inv_count);
        return;
    }
    auto at = [&](int64_t j) { return static_cast<double>(x[std::clamp<int64_t>(j, 0, n - 1)]); };
    // First window [lo, hi]: the repeated edges are counted, not visited.
    const int64_t lo = -before;
    const int64_t hi = lo + size - 1;
    double s = 0.0, c = 0.0, e = 0.0;
    // With size = 100 and n = 30 the window runs from -50 to 49: x[0] is counted 50 times here,
    // the 30 real samples are added next, and x[29] is counted 20 more times, 100 in all.
    if (lo < 0) s = static_cast<double>(-lo) * at(0);
    for (int64_t j = std::max<int64_t>(lo, 0); j <= std::min<int64_t>(hi, n - 1); ++j) {
        // s keeps the rounded sum and c gathers the rounding errors; they are joined only when an
        // output is formed.
        two_sum(s, static_cast<double>(x[j]), s, e);
        c += e;
    }
    if (hi > n - 1) {
        two_sum(s, static_cast<double>(hi - (n - 1)) * at(n - 1), s, e);
        c += e;
    }
    out[0] = static_cast<T>((s + c) / inv_count);
    for (int64_t i = 1; i < n; ++i) {
        double d, de;
        // Moves the window one step: the sample entering on the right less the one leaving on the
        // left. The difference has a rounding error of its own, de, which goes into c along with
        // the error of the addition.
        two_sum(at(hi + i), -at(lo + i - 1), d, de);
        two_sum(s, d, s, e);
        c += e + de;
        out[i] = static_cast<T>((s + c) / inv_count);
    }
}

template <class T>
void filter_rows_range(MatrixView<const T> source, int64_t size, MatrixView<T> result, std::size_t r0,
                       std::size_t r1) {
    // Local to the call, so bands on different threads never share buffers, while the rows of one
    // band reuse them.
    FilterScratch scratch;
    for (std::size_t r = r0; r < r1; ++r)
        filter_row(source.data + r * source.stride, result.row(r).data(), static_cast<int64_t>(source.cols), size,
                   scratch);
}

template <class T>
void uniform_filter(MatrixView<const T> source, int64_t size, MatrixView<T> result, ThreadPool* pool, int workers) {
    // `source` and `result` must not overlap: for long windows filter_row still reads samples
    // behind the output it has just written.
    if (size < 1) throw ValueError("moving-average size must be at least 1");
    check_shape(source.rows, source.cols, result.rows, result.cols);
    const std::size_t rows = source.rows;
    // Never more bands than rows: 8 workers on 3 rows make 3 bands. Without a pool, or with no
    // rows, the count is at most 1 and the calling thread does the work.
    const std::size_t bands = pool && workers > 1 ? std::min<std::size_t>(static_cast<std::size_t>(workers), rows) : 1;
    if (bands <= 1) {
        filter_rows_range(source, size, result, 0, rows);
        return;
    }
    const std::vector<std::size_t> bounds = _c14_band_bounds(rows, bands);

    auto filter_rows = [&](std::size_t index) { filter_rows_range(source, size, result, bounds[index], bounds[index + 1]); };

    std::vector<Task<void>> tasks;
    // Reserved up front so that push_back does not have to allocate after a submit; a failure
    // there would leave a running task that abandon does not know about.
    tasks.reserve(bands);
    // The bands write into `result`: no failure may leave this call while one runs.
    auto abandon = [&](std::size_t from) {
        // All remaining tasks are cancelled before the first wait, so that queued bands need not
        // run while this thread waits for an earlier one.
        for (std::size_t j = from; j < tasks.size(); ++j) tasks[j].cancel();
        for (std::size_t j = from; j < tasks.size(); ++j) tasks[j].wait();
    };
    try {
        // k is captured by value because the loop goes on changing it. filter_rows and the bounds
        // it reads are captured by reference, which is why no task may outlive this call.
        for (std::size_t k = 0; k < bands; ++k) tasks.push_back(pool->submit([&filter_rows, k] { filter_rows(k); }));
    } catch (...) {
        abandon(0);
        throw;
    }
    for (std::size_t k = 0; k < bands; ++k) {
        try {
            tasks[k].get();
        } catch (...) {
            // Bands up to k have already been collected, so only the later ones need stopping.
            // Collecting in order means the lowest failing band decides which exception is thrown.
            abandon(k + 1);
            throw;
        }
    }
}

template <class T>
Matrix<T> uniform_filter(MatrixView<const T> source, int64_t size, ThreadPool* pool, int workers) {
    // Checked before the result is allocated; the call below checks again for callers that bring
    // their own output.
    if (size < 1) throw ValueError("moving-average size must be at least 1");
    Matrix<T> result(source.rows, source.cols);
    uniform_filter(source, size, result.view(), pool, workers);
    return result;
}

}  // namespace

std::vector<std::size_t> _c14_band_bounds(std::size_t rows, std::size_t bands) {
    // Band k covers rows bounds[k] .. bounds[k + 1] - 1 of an evenly spaced grid.
    std::vector<std::size_t> bounds(bands + 1);
    // 10 rows in 4 bands give a step of 2.5 and the bounds 0, 2, 5, 7, 10.
    const double step = static_cast<double>(rows) / static_cast<double>(bands);
    for (std::size_t k = 0; k < bands; ++k)
        bounds[k] = static_cast<std::size_t>(std::floor(static_cast<double>(k) * step));
    // Set directly rather than computed, so rounding in the step cannot leave out the last row.
    bounds[bands] = rows;
    return bounds;
}

double _c14_smoothstep(double value, double edge0, double edge1) { return Ramp<double>(edge0, edge1)(value); }

Matrix<float> _c14_smoothstep(MatrixView<const float> value, double edge0, double edge1) {
    return smoothstep_matrix(value, edge0, edge1);
}

Matrix<double> _c14_smoothstep(MatrixView<const double> value, double edge0, double edge1) {
    return smoothstep_matrix(value, edge0, edge1);
}

std::vector<double> _c14_smoothstep(std::span<const double> value, double edge0, double edge1) {
    return smoothstep_span(value, edge0, edge1);
}

std::vector<float> _c14_smoothstep(std::span<const float> value, double edge0, double edge1) {
    return smoothstep_span(value, edge0, edge1);
}

VARNEL_KERNEL void _c14_smoothstep(std::span<const double> value, double edge0, double edge1,
                                        std::span<double> out) {
    // Both spans are treated as one-row matrices, so only their lengths are compared.
    check_shape(1, value.size(), 1, out.size());
    const Ramp<double> ramp(edge0, edge1);
    const double e0 = ramp.e0;
    const double width = ramp.width;
    const double* v = value.data();
    double* o = out.data();
    // The ramp written out (see Ramp), so that it vectorises; `o` may be `v`.
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = (v[i] - e0) / width;
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
        o[i] = (t * t) * (3.0 - 2.0 * t);
    }
}

Matrix<float> _c14_uniform_filter1d(MatrixView<const float> source, int64_t size, ThreadPool* pool, int workers) {
    return uniform_filter(source, size, pool, workers);
}

Matrix<double> _c14_uniform_filter1d(MatrixView<const double> source, int64_t size, ThreadPool* pool,
                                     int workers) {
    return uniform_filter(source, size, pool, workers);
}

void _c14_uniform_filter1d(MatrixView<const float> source, int64_t size, MatrixView<float> result, ThreadPool* pool,
                           int workers) {
    uniform_filter(source, size, result, pool, workers);
}

void _c14_uniform_filter1d(MatrixView<const double> source, int64_t size, MatrixView<double> result,
                           ThreadPool* pool, int workers) {
    uniform_filter(source, size, result, pool, workers);
}

// Mean of up to `frames` values before each position, the value itself left out. For {2, 4, 6, 8}
// and frames = 2 the totals are 0, 2, 6, 10 and the result is 0, 2, 3, 5.
std::vector<double> _c14_previous_mean(std::span<const double> envelope, int64_t frames) {
    const int64_t n = static_cast<int64_t>(envelope.size());
    std::vector<double> total(envelope.size(), 0.0);
    std::vector<double> result(envelope.size(), 0.0);
    // Testing frames >= n first also keeps frames + 1 from overflowing. A zero or negative
    // `frames` leaves no lag to add, and the result is all zeros.
    const int64_t lags = frames >= n ? n : std::max<int64_t>(frames + 1, 0);  // lags 1 .. lags - 1
    // One whole-array pass per lag, nearest preceding value first.
    for (int64_t lag = 1; lag < lags; ++lag)
        for (int64_t i = lag; i < n; ++i) total[i] += envelope[i - lag];
    for (int64_t i = 0; i < n; ++i) {
        // Near the start fewer than `frames` values precede i, so the divisor is the number really
        // added. Position 0 has none and yields 0 / 1.
        const double count = static_cast<double>(std::min<int64_t>(i, std::max<int64_t>(lags - 1, 0)));
        result[i] = total[i] / std::max(count, 1.0);
    }
    return result;
}

VARNEL_KERNEL void _c14_history(MatrixView<const double> current, std::span<const double> onset, int64_t sr,
                                     MatrixView<double> history, MatrixView<double> transient) {
    const std::size_t rows = current.rows;
    const std::size_t frames = current.cols;
    if (onset.size() != frames) throw ValueError("onset weights must hold one value per frame");
    check_shape(rows, frames, history.rows, history.cols);
    check_shape(rows, frames, transient.rows, transient.cols);
    // Zero is the starting value of both maxima: frames with no earlier frame at any lag stay 0,
    // and negative products never show.
    for (std::size_t r = 0; r < rows; ++r) {
        std::fill_n(history.data + r * history.stride, frames, 0.0);
        std::fill_n(transient.data + r * transient.stride, frames, 0.0);
    }
    for (int64_t lag : C14_HISTORY_LAGS) {
        // No frame of this matrix has a predecessor that far back.
        if (lag >= static_cast<int64_t>(frames)) continue;
        const double seconds = static_cast<double>(lag * C14_HOP) / static_cast<double>(sr);
        // The lag in seconds sets the weight, which falls to 1/e (about 0.37) after one decay
        // constant.
        const double weight = std::exp(-seconds / C14_HISTORY_DECAY_SECONDS);
        const std::size_t l = static_cast<std::size_t>(lag);
        const double* __restrict on = onset.data();
        for (std::size_t r = 0; r < rows; ++r) {
            // The __restrict pointers promise that the outputs overlap neither each other nor the
            // inputs; filtering in place would break that.
            const double* __restrict cur = current.data + r * current.stride;
            double* __restrict h = history.data + r * history.stride;
            double* __restrict tr = transient.data + r * transient.stride;
            // Element-wise maximum that keeps a NaN from either side.
            for (std::size_t t = l; t < frames; ++t) {
                // The earlier value, faded by its age. With weight 0.5, a value of 0.8 and an
                // onset weight of 0.25, p is 0.4 for the history and q is 0.1 for the transient.
                // The onset is taken at the earlier frame, not at t.
                const double p = weight * cur[t - l];
                h[t] = (p > h[t] || p != p) ? p : h[t];
                const double q = p * on[t - l];
                tr[t] = (q > tr[t] || q != q) ? q : tr[t];
            }
        }
    }
}

std::pair<Matrix<double>, Matrix<double>> _c14_history(MatrixView<const double> current,
                                                       std::span<const double> onset, int64_t sr) {
    // Tested before the two matrices are allocated; the call below tests it again.
    if (onset.size() != current.cols) throw ValueError("onset weights must hold one value per frame");
    Matrix<double> history(current.rows, current.cols);
    Matrix<double> transient(current.rows, current.cols);
    _c14_history(current, onset, sr, history.view(), transient.view());
    return {std::move(history), std::move(transient)};
}

namespace {

template <class S>
VARNEL_VECTOR_LOOP void normalized(MatrixView<const S> score, MatrixView<const double> denominator,
                                   MatrixView<const uint8_t> active, int64_t stems, MatrixView<double> out) {
    const std::size_t rows = denominator.rows;
    const std::size_t cols = denominator.cols;
    // Compared before anything is written, because the loops below index all inputs with the
    // denominator's dimensions.
    if (score.rows != rows || score.cols != cols || active.rows != rows || active.cols != cols)
        throw ValueError("score and mask must have the shape of the denominator");
    check_shape(rows, cols, out.rows, out.cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const S* __restrict s = score.data + r * score.stride;
        const double* __restrict d = denominator.data + r * denominator.stride;
        const uint8_t* __restrict a = active.data + r * active.stride;
        double* __restrict o = out.data + r * out.stride;
        // Only active cells are divided, so a zero denominator under a cleared mask does no harm.
        // Float scores are widened first and the quotient is formed in 64-bit.
        for (std::size_t c = 0; c < cols; ++c)
            if (a[c]) o[c] = static_cast<double>(s[c]) / d[c];
    }
    // Raised even if every cell is active, and only after the active cells have been written, so a
    // caller's `out` is partly filled when this throws.
    if (stems == 0) throw ZeroDivisionError("division by zero: no stems to share among");
    // Inactive cells get an equal share for each stem: with 4 stems, 0.25.
    const double share = 1.0 / static_cast<double>(stems);
    for (std::size_t r = 0; r < rows; ++r) {
        const uint8_t* __restrict a = active.data + r * active.stride;
        double* __restrict o = out.data + r * out.stride;
        for (std::size_t c = 0; c < cols; ++c)
            if (!a[c]) o[c] = share;
    }
}

template <class S>
Matrix<double> normalized(MatrixView<const S> score, MatrixView<const double> denominator,
                          MatrixView<const uint8_t> active, int64_t stems) {
    Matrix<double> result(denominator.rows, denominator.cols);
    normalized(score, denominator, active, stems, result.view());
    return result;
}

}  // namespace

Matrix<double> _c14_normalized(MatrixView<const float> score, MatrixView<const double> denominator,
                               MatrixView<const uint8_t> active, int64_t stems) {
    return normalized(score, denominator, active, stems);
}

Matrix<double> _c14_normalized(MatrixView<const double> score, MatrixView<const double> denominator,
                               MatrixView<const uint8_t> active, int64_t stems) {
    return normalized(score, denominator, active, stems);
}

void _c14_normalized(MatrixView<const float> score, MatrixView<const double> denominator,
                     MatrixView<const uint8_t> active, int64_t stems, MatrixView<double> out) {
    normalized(score, denominator, active, stems, out);
}

void _c14_normalized(MatrixView<const double> score, MatrixView<const double> denominator,
                     MatrixView<const uint8_t> active, int64_t stems, MatrixView<double> out) {
    normalized(score, denominator, active, stems, out);
}

}  // namespace varnel
