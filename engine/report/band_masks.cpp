#include "report/band_masks.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "core/errors.h"

namespace varnel {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

StreamedBandMasks::StreamedBandMasks(int64_t nfft, double sr, int64_t bands) : nfft_(nfft), sr_(sr) {
    if (bands < 0) throw ValueError("number of bands must be non-negative, got " + std::to_string(bands));

    // Centres: geometric from 40 Hz to sr / 2, both ends set exactly.
    const double top = sr_ / 2.0;
    centers_.resize(static_cast<std::size_t>(bands));
    if (bands >= 1) {
        const double log_lo = std::log10(40.0);
        const double step = bands > 1 ? (std::log10(top) - log_lo) / static_cast<double>(bands - 1) : 0.0;
        for (int64_t k = 0; k < bands; ++k)
            centers_[k] = std::pow(10.0, static_cast<double>(k) * step + log_lo);
        centers_.front() = 40.0;
        if (bands > 1) centers_.back() = top;
    }

    // Bin frequencies: evenly spaced from 0 to sr / 2, the last one exact
    // (see frequency()).
    const int64_t bins = nfft_ / 2 + 1;
    bins_ = static_cast<std::size_t>(std::max<int64_t>(bins, 0));
    top_ = top;
    if (bins > 1) delta_ = top / static_cast<double>(bins - 1);
}

double StreamedBandMasks::frequency(std::size_t j) const {
    if (bins_ == 1) return 0.0;
    if (j + 1 == bins_) return top_;
    return static_cast<double>(j) * delta_;
}

// Which bands sound at a bin: band k's support is [position(c[k - 1]),
// position(c[k + 1])), so the bands whose supports hold bin j run from the
// first band whose support ends after j to the last one whose support starts
// at or before j; all other bands add exactly 0 there. The sum is formed in
// band order from 0.0, as a running sum over every band's support would.
void StreamedBandMasks::fill_denominator(std::size_t first, std::size_t last, double* d) const {
    std::fill(d, d + (last - first), 0.0);
    std::vector<double> m;
    for (std::size_t k = 0; k < centers_.size(); ++k) {
        const auto [lo, hi] = support(static_cast<int64_t>(k));
        const std::size_t a = std::max(lo, first), b = std::min(hi, last);
        if (a >= b) {
            if (lo >= last) break;  // supports only start later from here on
            continue;
        }
        m.resize(b - a);
        fill_raw(static_cast<int64_t>(k), m.data(), a, b);
        for (std::size_t j = a; j < b; ++j) d[j - first] += m[j - a];
    }
    for (std::size_t i = 0; i < last - first; ++i) d[i] = std::max(d[i], 1e-12);
}

double StreamedBandMasks::denominator_at(std::size_t j) const {
    double d = 0.0;
    fill_denominator(j, j + 1, &d);
    return d;
}

void StreamedBandMasks::check_band(int64_t band) const {
    if (band < 0 || static_cast<std::size_t>(band) >= centers_.size())
        throw IndexError("band " + std::to_string(band) + " is out of range for " + std::to_string(centers_.size()) +
                         " bands");
}

std::size_t StreamedBandMasks::position(double x) const {
    // The first bin at or above x, as a search of the ascending frequencies.
    std::size_t lo = 0, hi = bins_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (frequency(mid) < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::pair<std::size_t, std::size_t> StreamedBandMasks::support(int64_t band) const {
    check_band(band);
    const std::size_t last = centers_.size() - 1;
    const std::size_t k = static_cast<std::size_t>(band);
    std::size_t lo = k > 0 ? position(centers_[k - 1]) : 0;
    std::size_t hi = k < last ? position(centers_[k + 1]) : bins_;
    return {lo, std::max(lo, hi)};
}

void StreamedBandMasks::fill_raw(int64_t band, double* m, std::size_t lo, std::size_t hi) const {
    const std::size_t last = centers_.size() - 1;
    const std::size_t k = static_cast<std::size_t>(band);
    auto f = [this](std::size_t j) { return frequency(j); };
    const double* c = centers_.data();
    constexpr double half_pi = std::numbers::pi / 2.0;
    // Bin j lives at m[j - lo]; only bins in [lo, hi) are written.
    auto from = [&](std::size_t j) { return std::clamp(j, lo, hi); };

    std::fill(m, m + (hi - lo), 1.0);
    if (k > 0) {
        const std::size_t p0 = position(c[k - 1]);
        const std::size_t p1 = position(c[k]);
        std::fill(m, m + (from(p0) - lo), 0.0);
        const double width = std::max(c[k] - c[k - 1], 1e-9);
        for (std::size_t j = from(p0); j < from(p1); ++j) {
            const double s = std::sin(half_pi * clamp01((f(j) - c[k - 1]) / width));
            m[j - lo] = clamp01(s * s);
        }
    }
    if (k < last) {
        const std::size_t q0 = position(c[k]);
        const std::size_t q1 = position(c[k + 1]);
        const double width = std::max(c[k + 1] - c[k], 1e-9);
        for (std::size_t j = from(q0); j < from(q1); ++j) {
            const double co = std::cos(half_pi * clamp01((f(j) - c[k]) / width));
            m[j - lo] *= clamp01(co * co);
        }
        std::fill(m + (from(q1) - lo), m + (hi - lo), 0.0);
    }
}

std::vector<double> StreamedBandMasks::raw_mask(int64_t band) const {
    check_band(band);
    std::vector<double> m(bins_);
    fill_raw(band, m.data(), 0, m.size());
    return m;
}

std::vector<double> StreamedBandMasks::operator[](int64_t band) const {
    std::vector<double> m = raw_mask(band);
    // Outside its support the raw mask is 0, and 0 divided by the (positive)
    // denominator stays 0: only the support needs dividing.
    const auto [lo, hi] = support(band);
    std::vector<double> d(hi - lo);
    fill_denominator(lo, hi, d.data());
    for (std::size_t j = lo; j < hi; ++j) m[j] /= d[j - lo];
    return m;
}

std::pair<std::size_t, std::size_t> StreamedBandMasks::normalized_support(int64_t band,
                                                                         std::vector<double>& out) const {
    const auto [lo, hi] = support(band);
    out.resize(hi - lo);
    normalized_range(band, lo, hi, out.data());
    return {lo, hi};
}

void StreamedBandMasks::normalized_range(int64_t band, std::size_t first, std::size_t last, double* out) const {
    check_band(band);
    if (last <= first) return;
    fill_raw(band, out, first, last);
    std::vector<double> d(last - first);
    fill_denominator(first, last, d.data());
    for (std::size_t i = 0; i < last - first; ++i) out[i] /= d[i];
}

}  // namespace varnel
