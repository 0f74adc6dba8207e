// Conversion of the rendered 64-bit stems to the 32-bit samples of the stem
// files, keeping their sum on the mix to within rounding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/audio.h"

namespace varnel {

class ThreadPool;

using Float32StemMap = OrderedMap<Matrix<float>>;

// Rounds every stem to 32-bit float. When the largest error that leaves in
// the sum against `mix` is not below 10^(null_threshold / 20), each sample's
// whole error is added to the stem loudest there (the first of equal ones)
// and that sample is rounded again. Throws FloatingPointError "coordinated
// FLOAT32 delivery exceeded its rounding-only bound" when a correction moves
// a sample by more than 2^-20 * max(mix peak, 1). Every `est` entry must be
// shaped like `mix` (ValueError otherwise).
//
// The construction does every check and keeps only the error of the sum and
// each sample's owner; stem() then hands out one delivered stem at a time,
// so the 32-bit stems need not all be held at once. `est` and `mix` must
// outlive it. With a pool, the construction's passes run on stretches of
// samples side by side; every sample's value is the same.
//
// Threads: the construction runs on one thread (which waits for its passes on
// the pool). Once built the object does not change: stem(), size() and
// peak_bytes() may be called from several threads at once, as long as nobody
// writes `est` meanwhile.
class Float32Delivery {
public:
    Float32Delivery(const StemMap& est, const std::vector<std::string>& names, MatrixView<const double> mix,
                    double null_threshold, ThreadPool* pool = nullptr);

    std::size_t size() const { return stems_.size(); }
    // The delivered stem i, in `names` order.
    Matrix<float> stem(std::size_t i) const;

    // The most bytes an object of this shape holds, with `handed_out` stems
    // handed out and alive at once.
    static int64_t peak_bytes(std::size_t stems, std::size_t channels, std::size_t frames,
                              std::size_t handed_out = 1);

private:
    void measure_error(MatrixView<const double> mix, ThreadPool* pool);
    void choose_owners(ThreadPool* pool);
    // Throws when a correction would move a sample past the bound.
    void check_bound(MatrixView<const double> mix, ThreadPool* pool) const;
    uint32_t owner(std::size_t j) const { return wide_owner_.empty() ? owner_[j] : wide_owner_[j]; }

    std::vector<const AudioBuffer*> stems_;
    std::size_t rows_ = 0, cols_ = 0;
    bool corrected_ = false;
    AlignedVector<double> error_;
    // Each sample's owner; 16 bits wide while the stems fit, else 32.
    std::vector<uint16_t> owner_;
    std::vector<uint32_t> wide_owner_;
};

// Every delivered stem at once, in `names` order.
Float32StemMap _coordinated_float32_delivery(const StemMap& est, const std::vector<std::string>& names,
                                             MatrixView<const double> mix, double null_threshold);

}  // namespace varnel
