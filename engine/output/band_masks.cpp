/*
 * Builds a bank of cross-fading frequency masks and computes each one on request. The constructor
 * fixes the centres, then the bin frequencies, then a per-bin sum of the raw masks; later calls
 * only read these three arrays. Support lookup turns neighbouring centres into a bin range,
 * fill_raw evaluates the curve over such a range, and the normalising methods divide by the stored
 * sum. Since fill_raw does no index checking, its callers check the band first.
 */
#include "output/band_masks.h"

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
    // Checked before the cast to size_t below, which would turn a negative count into a huge size.
    if (bands < 0) throw ValueError("number of bands must be non-negative, got " + std::to_string(bands));

    // Centres: geometric from 40 Hz to sr / 2, both ends set exactly.
    const double top = sr_ / 2.0;
    centers_.resize(static_cast<std::size_t>(bands));
    if (bands >= 1) {
        const double log_lo = std::log10(40.0);
        // A single band has no interval to divide by, so its step is 0 and its centre stays at 40
        // Hz.
        const double step = bands > 1 ? (std::log10(top) - log_lo) / static_cast<double>(bands - 1) : 0.0;
        for (int64_t k = 0; k < bands; ++k)
            centers_[k] = std::pow(10.0, static_cast<double>(k) * step + log_lo);
        centers_.front() = 40.0;
        if (bands > 1) centers_.back() = top;
    }

    // Bin frequencies: evenly spaced from 0 to sr / 2, the last one exact.
    const int64_t bins = nfft_ / 2 + 1;
    frequencies_.resize(static_cast<std::size_t>(std::max<int64_t>(bins, 0)));
    if (bins == 1) {
        frequencies_[0] = 0.0;
    } else if (bins > 1) {
        const double delta = top / static_cast<double>(bins - 1);
        for (int64_t j = 0; j < bins; ++j) frequencies_[j] = static_cast<double>(j) * delta;
        // Matches the last centre exactly when there are several bands, so the lookup puts that
        // centre on the last bin and the last band is 1 there.
        frequencies_.back() = top;
    }

    // The per-bin sum of every raw mask, accumulated in band order.
    denominator_.assign(frequencies_.size(), 0.0);
    // Outside a band's support its raw mask adds exactly 0, so only the
    // support is added.
    std::vector<double> m;
    // Needs centers_ and frequencies_ complete, because support() and fill_raw() search both.
    for (int64_t k = 0; k < bands; ++k) {
        const auto [lo, hi] = support(k);
        m.resize(hi - lo);
        fill_raw(k, m.data(), lo, hi);
        for (std::size_t j = lo; j < hi; ++j) denominator_[j] += m[j - lo];
    }
    // The floor keeps the later divisions away from zero.
    for (double& d : denominator_) d = std::max(d, 1e-12);
}

void StreamedBandMasks::check_band(int64_t band) const {
    // An empty bank rejects any index, so size() - 1 in support() cannot wrap.
    if (band < 0 || static_cast<std::size_t>(band) >= centers_.size())
        throw IndexError("band " + std::to_string(band) + " is out of range for " + std::to_string(centers_.size()) +
                         " bands");
}

std::size_t StreamedBandMasks::position(double x) const {
    // Gives the bin count when x lies above the last bin, which still works as an exclusive end.
    return static_cast<std::size_t>(std::lower_bound(frequencies_.begin(), frequencies_.end(), x) -
                                    frequencies_.begin());
}

// With nfft 8 and sr 800 the bins are 0, 100, 200, 300 and 400 Hz; three bands centre on 40, about
// 126.5 and 400, so band 1 covers bins [1, 4).
std::pair<std::size_t, std::size_t> StreamedBandMasks::support(int64_t band) const {
    check_band(band);
    const std::size_t last = centers_.size() - 1;
    const std::size_t k = static_cast<std::size_t>(band);
    std::size_t lo = k > 0 ? position(centers_[k - 1]) : 0;
    std::size_t hi = k < last ? position(centers_[k + 1]) : frequencies_.size();
    // Keeps hi - lo from wrapping in unsigned arithmetic.
    return {lo, std::max(lo, hi)};
}

void StreamedBandMasks::fill_raw(int64_t band, double* m, std::size_t lo, std::size_t hi) const {
    const std::size_t last = centers_.size() - 1;
    const std::size_t k = static_cast<std::size_t>(band);
    const double* f = frequencies_.data();
    const double* c = centers_.data();
    constexpr double half_pi = std::numbers::pi / 2.0;
    // Bin j lives at m[j - lo]; only bins in [lo, hi) are written.
    auto from = [&](std::size_t j) { return std::clamp(j, lo, hi); };

    // Starting from 1 leaves the first band flat below its centre and the last band flat from its
    // centre up.
    std::fill(m, m + (hi - lo), 1.0);
    if (k > 0) {
        const std::size_t p0 = position(c[k - 1]);
        const std::size_t p1 = position(c[k]);
        std::fill(m, m + (from(p0) - lo), 0.0);
        const double width = std::max(c[k] - c[k - 1], 1e-9);
        for (std::size_t j = from(p0); j < from(p1); ++j) {
            // In the example above, band 1 at 100 Hz is 60 / 86.5 of the way up, giving about
            // 0.79; band 0 falls to about 0.21 there.
            const double s = std::sin(half_pi * clamp01((f[j] - c[k - 1]) / width));
            m[j - lo] = clamp01(s * s);
        }
    }
    if (k < last) {
        const std::size_t q0 = position(c[k]);
        const std::size_t q1 = position(c[k + 1]);
        const double width = std::max(c[k + 1] - c[k], 1e-9);
        for (std::size_t j = from(q0); j < from(q1); ++j) {
            const double co = std::cos(half_pi * clamp01((f[j] - c[k]) / width));
            m[j - lo] *= clamp01(co * co);
        }
        std::fill(m + (from(q1) - lo), m + (hi - lo), 0.0);
    }
}

std::vector<double> StreamedBandMasks::raw_mask(int64_t band) const {
    check_band(band);
    std::vector<double> m(frequencies_.size());
    fill_raw(band, m.data(), 0, m.size());
    return m;
}

std::vector<double> StreamedBandMasks::operator[](int64_t band) const {
    std::vector<double> m = raw_mask(band);
    // Outside its support the raw mask is 0, and 0 divided by the (positive)
    // denominator stays 0: only the support needs dividing.
    const auto [lo, hi] = support(band);
    const double* d = denominator_.data();
    for (std::size_t j = lo; j < hi; ++j) m[j] /= d[j];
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
    // Returns before last - first could wrap; the range is not checked against the bin count.
    if (last <= first) return;
    fill_raw(band, out, first, last);
    const double* d = denominator_.data() + first;
    for (std::size_t i = 0; i < last - first; ++i) out[i] /= d[i];
}

}  // namespace varnel
