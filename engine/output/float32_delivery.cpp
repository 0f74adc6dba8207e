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

// Samples per block of the passes that visit every stem for each sample.
constexpr std::size_t kBlock = 4096;

}  // namespace

Float32Delivery::Float32Delivery(const StemMap& est, const std::vector<std::string>& names,
                                 MatrixView<const double> mix, double null_threshold)
    : rows_(mix.rows), cols_(mix.cols) {
    for (const auto& name : names) {
        const AudioBuffer* stem = est.find(name);
        if (!stem) throw ValueError("no rendered stem named " + name);
        if (stem->rows() != rows_ || stem->cols() != cols_)
            throw ValueError("rendered stem " + name + " is not shaped like the mix");
        stems_.push_back(stem);
    }
    measure_error(mix);
    const double tol = std::pow(10.0, null_threshold / 20.0);
    if (max_abs_nan(error_.data(), error_.size()) < tol || stems_.empty()) {
        error_ = {};
        return;
    }
    corrected_ = true;
    choose_owners();
    check_bound(mix);
}

void Float32Delivery::measure_error(MatrixView<const double> mix) {
    // error = mix - the sum of the plainly rounded stems, each widened back to
    // 64 bits and added in name order from 0.0.
    const std::size_t count = rows_ * cols_;
    error_.assign(count, 0.0);
    double* e = error_.data();
    for (std::size_t b0 = 0; b0 < count; b0 += kBlock) {
        const std::size_t b1 = std::min(count, b0 + kBlock);
        for (const AudioBuffer* stem : stems_) {
            const double* src = stem->data();
            for (std::size_t j = b0; j < b1; ++j) e[j] += static_cast<double>(static_cast<float>(src[j]));
        }
    }
    for (std::size_t r = 0; r < rows_; ++r) {
        const double* m = mix.data + r * mix.stride;
        double* er = e + r * cols_;
        for (std::size_t c = 0; c < cols_; ++c) er[c] = m[c] - er[c];
    }
}

void Float32Delivery::choose_owners() {
    // Each sample is owned by the stem whose rounded value is loudest there;
    // the first of equal magnitudes keeps it, all-zero samples stay with stem 0.
    const std::size_t count = rows_ * cols_;
    const bool wide = stems_.size() > 65536;
    if (wide)
        wide_owner_.assign(count, 0);
    else
        owner_.assign(count, 0);
    std::vector<float> loudest(std::min(count, kBlock));
    for (std::size_t b0 = 0; b0 < count; b0 += kBlock) {
        const std::size_t b1 = std::min(count, b0 + kBlock);
        std::fill(loudest.begin(), loudest.end(), 0.0f);
        for (std::size_t s = 0; s < stems_.size(); ++s) {
            const double* src = stems_[s]->data();
            for (std::size_t j = b0; j < b1; ++j) {
                const float a = std::fabs(static_cast<float>(src[j]));
                if (a > loudest[j - b0]) {
                    loudest[j - b0] = a;
                    if (wide)
                        wide_owner_[j] = static_cast<uint32_t>(s);
                    else
                        owner_[j] = static_cast<uint16_t>(s);
                }
            }
        }
    }
}

void Float32Delivery::check_bound(MatrixView<const double> mix) const {
    // One correction pass with the error measured before it; its largest move
    // is checked before any stem is handed out.
    double worst = 0.0;
    for (std::size_t j = 0; j < rows_ * cols_; ++j) {
        const double old = static_cast<double>(static_cast<float>(stems_[owner(j)]->data()[j]));
        const float corrected = static_cast<float>(old + error_[j]);
        const double moved = std::fabs(static_cast<double>(corrected) - old);
        if (moved > worst) worst = moved;
    }
    double peak = 0.0;
    for (std::size_t r = 0; r < rows_; ++r) {
        const double* m = mix.data + r * mix.stride;
        for (std::size_t c = 0; c < cols_; ++c) {
            const double a = std::fabs(m[c]);
            peak = a > peak ? a : peak;
        }
    }
    const double bound = 8.0 * static_cast<double>(FLT_EPSILON) * std::max(peak, 1.0);
    if (worst > bound) throw FloatingPointError("coordinated FLOAT32 delivery exceeded its rounding-only bound");
}

Matrix<float> Float32Delivery::stem(std::size_t i) const {
    Matrix<float> out(rows_, cols_);
    const double* src = stems_[i]->data();
    float* dst = out.data();
    const std::size_t count = rows_ * cols_;
    for (std::size_t j = 0; j < count; ++j) dst[j] = static_cast<float>(src[j]);
    if (corrected_) {
        for (std::size_t j = 0; j < count; ++j)
            if (owner(j) == i) dst[j] = static_cast<float>(static_cast<double>(dst[j]) + error_[j]);
    }
    return out;
}

int64_t Float32Delivery::peak_bytes(std::size_t stems, std::size_t channels, std::size_t frames) {
    const int64_t samples = static_cast<int64_t>(channels * frames);
    const int64_t owner = stems > 65536 ? 4 : 2;
    return samples * (static_cast<int64_t>(sizeof(double)) + owner + static_cast<int64_t>(sizeof(float)));
}

Float32StemMap _coordinated_float32_delivery(const StemMap& est, const std::vector<std::string>& names,
                                             MatrixView<const double> mix, double null_threshold) {
    const Float32Delivery delivery(est, names, mix, null_threshold);
    Float32StemMap out;
    for (std::size_t i = 0; i < names.size(); ++i) out.set(names[i], delivery.stem(i));
    return out;
}

}  // namespace varnel
