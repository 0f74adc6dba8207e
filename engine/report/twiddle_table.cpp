/*
 * Fills both factor tables, taking each entry from its own cosine and sine so that rounding errors
 * do not build up.
 */
#include "report/twiddle_table.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace varnel {

TwiddleTable::TwiddleTable(std::size_t nfft, double sign) {
    // An nfft of 32 gives shift 2, 4 low and 8 high entries; m = 13 then reads high[3] and low[1].
    shift_ = static_cast<unsigned>(std::countr_zero(nfft)) / 2;
    low_mask_ = (std::size_t{1} << shift_) - 1;
    const double step = sign * 2.0 * std::numbers::pi / static_cast<double>(nfft);
    auto unit = [&](std::size_t m) {
        const double angle = step * static_cast<double>(m);
        return cd(std::cos(angle), std::sin(angle));
    };
    low_.resize(std::size_t{1} << shift_);
    for (std::size_t j = 0; j < low_.size(); ++j) low_[j] = unit(j);
    high_.resize(nfft >> shift_);
    for (std::size_t j = 0; j < high_.size(); ++j) high_[j] = unit(j << shift_);
}

}  // namespace varnel
