#include "output/float32_delivery.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/errors.h"
#include "platform/thread_pool.h"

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

// Calls f(j, m, run) for each run of the flat samples [first, last) (row-major,
// `cols` per row) that lies in one row: m points at the mix's sample j.
template <class F>
void mix_runs(MatrixView<const double> mix, std::size_t cols, std::size_t first, std::size_t last, F&& f) {
    for (std::size_t j = first; j < last;) {
        const std::size_t r = j / cols, c0 = j % cols;
        const std::size_t run = std::min(last - j, cols - c0);
        f(j, mix.data + r * mix.stride + c0, run);
        j += run;
    }
}

}  // namespace

Float32Delivery::Float32Delivery(const StemMap& est, const std::vector<std::string>& names,
                                 MatrixView<const double> mix, double null_threshold, ThreadPool* pool)
    : rows_(mix.rows), cols_(mix.cols) {
    for (const auto& name : names) {
        const AudioBuffer* stem = est.find(name);
        if (!stem) throw ValueError("no rendered stem named " + name);
        if (stem->rows() != rows_ || stem->cols() != cols_)
            throw ValueError("rendered stem " + name + " is not shaped like the mix");
        stems_.push_back(stem);
    }
    measure_error(mix, pool);
    const double tol = std::pow(10.0, null_threshold / 20.0);
    if (max_abs_nan(error_.data(), error_.size()) < tol || stems_.empty()) {
        error_ = {};
        return;
    }
    corrected_ = true;
    choose_owners(pool);
    check_bound(mix, pool);
}

void Float32Delivery::measure_error(MatrixView<const double> mix, ThreadPool* pool) {
    // error = mix - the sum of the plainly rounded stems, each widened back to
    // 64 bits and added in name order from 0.0.
    error_.resize(rows_ * cols_);
    double* e = error_.data();
    run_stretches(pool, rows_ * cols_, kBlock, [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t b0 = first; b0 < last; b0 += kBlock) {
            const std::size_t b1 = std::min(last, b0 + kBlock);
            std::fill(e + b0, e + b1, 0.0);
            for (const AudioBuffer* stem : stems_) {
                const double* src = stem->data();
                for (std::size_t j = b0; j < b1; ++j) e[j] += static_cast<double>(static_cast<float>(src[j]));
            }
            mix_runs(mix, cols_, b0, b1, [&](std::size_t j, const double* m, std::size_t run) {
                for (std::size_t c = 0; c < run; ++c) e[j + c] = m[c] - e[j + c];
            });
        }
    });
}

void Float32Delivery::choose_owners(ThreadPool* pool) {
    // Each sample is owned by the stem whose rounded value is loudest there;
    // the first of equal magnitudes keeps it, all-zero samples stay with stem 0.
    const std::size_t count = rows_ * cols_;
    const bool wide = stems_.size() > 65536;
    if (wide)
        wide_owner_.assign(count, 0);
    else
        owner_.assign(count, 0);
    run_stretches(pool, rows_ * cols_, kBlock, [&](std::size_t, std::size_t first, std::size_t last) {
        std::vector<float> loudest(std::min(count, kBlock));
        for (std::size_t b0 = first; b0 < last; b0 += kBlock) {
            const std::size_t b1 = std::min(last, b0 + kBlock);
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
    });
}

void Float32Delivery::check_bound(MatrixView<const double> mix, ThreadPool* pool) const {
    // One correction pass with the error measured before it; its largest move
    // is checked before any stem is handed out. Maxima do not depend on the
    // order they are taken in.
    std::vector<double> worst(pool ? pool->max_threads() : 1, 0.0), peak(worst.size(), 0.0);
    run_stretches(pool, rows_ * cols_, kBlock, [&](std::size_t k, std::size_t first, std::size_t last) {
        double w = 0.0, p = 0.0;
        for (std::size_t j = first; j < last; ++j) {
            const double old = static_cast<double>(static_cast<float>(stems_[owner(j)]->data()[j]));
            const float corrected = static_cast<float>(old + error_[j]);
            const double moved = std::fabs(static_cast<double>(corrected) - old);
            if (moved > w) w = moved;
        }
        mix_runs(mix, cols_, first, last, [&](std::size_t, const double* m, std::size_t run) {
            for (std::size_t c = 0; c < run; ++c) {
                const double a = std::fabs(m[c]);
                p = a > p ? a : p;
            }
        });
        worst[k] = w;
        peak[k] = p;
    });
    double w = 0.0, p = 0.0;
    for (std::size_t k = 0; k < worst.size(); ++k) {
        if (worst[k] > w) w = worst[k];
        p = peak[k] > p ? peak[k] : p;
    }
    const double bound = 8.0 * static_cast<double>(FLT_EPSILON) * std::max(p, 1.0);
    if (w > bound) throw FloatingPointError("coordinated FLOAT32 delivery exceeded its rounding-only bound");
}

Matrix<float> Float32Delivery::stem(std::size_t i) const {
    Matrix<float> out(rows_, cols_, Uninitialized{});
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

int64_t Float32Delivery::peak_bytes(std::size_t stems, std::size_t channels, std::size_t frames,
                                    std::size_t handed_out) {
    const int64_t samples = static_cast<int64_t>(channels * frames);
    const int64_t owner = stems > 65536 ? 4 : 2;
    return samples * (static_cast<int64_t>(sizeof(double)) + owner +
                      static_cast<int64_t>(handed_out) * static_cast<int64_t>(sizeof(float)));
}

Float32StemMap _coordinated_float32_delivery(const StemMap& est, const std::vector<std::string>& names,
                                             MatrixView<const double> mix, double null_threshold) {
    const Float32Delivery delivery(est, names, mix, null_threshold);
    Float32StemMap out;
    for (std::size_t i = 0; i < names.size(); ++i) out.set(names[i], delivery.stem(i));
    return out;
}

}  // namespace varnel
