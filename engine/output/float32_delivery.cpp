#include "output/float32_delivery.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/errors.h"

namespace varnel {

namespace {

// Largest absolute value; NaN when any element is NaN.
double max_abs_nan(const double* x, std::size_t count) {
    double m = 0.0;
    bool nan = false;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = std::fabs(x[i]);
        nan |= std::isnan(a);
        m = a > m ? a : m;
    }
    return nan ? NAN : m;
}

}  // namespace

Float32StemMap _coordinated_float32_delivery(const StemMap& est, const std::vector<std::string>& names,
                                             MatrixView<const double> mix, double null_threshold) {
    const std::size_t rows = mix.rows;
    const std::size_t cols = mix.cols;
    const std::size_t count = rows * cols;

    // Plain rounding, and the sum of the rounded stems widened back to 64 bits.
    Float32StemMap out;
    std::vector<double> error(count, 0.0);
    for (const auto& name : names) {
        const AudioBuffer* stem = est.find(name);
        if (!stem) throw ValueError("no rendered stem named " + name);
        if (stem->rows() != rows || stem->cols() != cols)
            throw ValueError("rendered stem " + name + " is not shaped like the mix");
        Matrix<float> rounded(rows, cols);
        const double* src = stem->data();
        float* dst = rounded.data();
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<float>(src[i]);
            error[i] += static_cast<double>(dst[i]);
        }
        out.set(name, std::move(rounded));
    }
    // error = mix - sum
    for (std::size_t r = 0; r < rows; ++r) {
        const double* m = mix.data + r * mix.stride;
        double* e = error.data() + r * cols;
        for (std::size_t c = 0; c < cols; ++c) e[c] = m[c] - e[c];
    }

    const double tol = std::pow(10.0, null_threshold / 20.0);
    const double largest = max_abs_nan(error.data(), count);
    if (largest < tol) return out;

    // Each sample is owned by the stem whose rounded value is loudest there;
    // the first of equal magnitudes keeps it, all-zero samples stay with stem 0.
    // The index is 32 bits wide, so any number of stems can be numbered.
    std::vector<uint32_t> owner(count, 0);
    std::vector<float> loudest(count, 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float* s = out[i].second.data();
        const uint32_t idx = static_cast<uint32_t>(i);
        for (std::size_t j = 0; j < count; ++j) {
            const float a = std::fabs(s[j]);
            if (a > loudest[j]) {
                loudest[j] = a;
                owner[j] = idx;
            }
        }
    }
    loudest = {};

    // One correction pass with the error measured before it.
    double worst = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        float* s = out[i].second.data();
        const uint32_t idx = static_cast<uint32_t>(i);
        for (std::size_t j = 0; j < count; ++j) {
            if (owner[j] != idx) continue;
            const double old = static_cast<double>(s[j]);
            const float corrected = static_cast<float>(old + error[j]);
            const double moved = std::fabs(static_cast<double>(corrected) - old);
            if (moved > worst) worst = moved;
            s[j] = corrected;
        }
    }

    double peak = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* m = mix.data + r * mix.stride;
        for (std::size_t c = 0; c < cols; ++c) {
            const double a = std::fabs(m[c]);
            peak = a > peak ? a : peak;
        }
    }
    const double bound = 8.0 * static_cast<double>(FLT_EPSILON) * std::max(peak, 1.0);
    if (worst > bound) throw FloatingPointError("coordinated FLOAT32 delivery exceeded its rounding-only bound");
    return out;
}

}  // namespace varnel
