// Centred moving mean of squared samples with mirrored edges, by running sum.
#pragma once

#include <cstdint>
#include <utility>

#include "core/centred_window.h"

namespace varnel::analysis_detail {

// Sum of x[i] * y[i] over n values in four interleaved partial sums.
inline double dot(const double* x, const double* y, int64_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += x[i] * y[i];
        s1 += x[i + 1] * y[i + 1];
        s2 += x[i + 2] * y[i + 2];
        s3 += x[i + 3] * y[i + 3];
    }
    for (; i < n; ++i) s0 += x[i] * y[i];
    return (s0 + s1) + (s2 + s3);
}

// Streams the mean of the squares of a signal of n samples over the W positions
// i - W/2 .. i - W/2 + W - 1 (an even W reaches one sample further back than
// forward), for i = 0, 1, 2, ... in order; `sample(i)` gives sample i. Constant
// work per value whatever W is: the mean moves by (entering square - leaving
// square) / W, so a stretch of equal squares keeps exactly equal means, and two
// trackers over the same signal produce bit-identical values (the reason this
// summation stays apart from the other moving sums; see core/centred_window.h).
template <class Sample>
class CentredMeanSquares {
public:
    CentredMeanSquares(Sample sample, int64_t n, int64_t W) : sample_(std::move(sample)), n_(n), w_(W), h_(W / 2) {}

    double next() {
        if (i_ == 0) {
            double sum = 0.0;
            for (int64_t j = 0; j < w_; ++j) sum += square(j - h_);
            mean_ = sum / static_cast<double>(w_);
        } else {
            // Two separate squares: fusing them into one multiply-add would
            // break the exact zero for equal squares.
            const double entering = square(i_ - h_ + w_ - 1);
            const double leaving = square(i_ - h_ - 1);
            mean_ += (entering - leaving) / static_cast<double>(w_);
        }
        ++i_;
        return mean_;
    }

private:
    double square(int64_t position) {
        const double v = sample_(mirror_index(position, n_));
        return v * v;
    }

    Sample sample_;
    int64_t n_;
    int64_t w_;
    int64_t h_;
    int64_t i_ = 0;
    double mean_ = 0.0;
};

template <class Sample>
CentredMeanSquares<Sample> centred_mean_squares(Sample sample, int64_t n, int64_t W) {
    return CentredMeanSquares<Sample>(std::move(sample), n, W);
}

}  // namespace varnel::analysis_detail
