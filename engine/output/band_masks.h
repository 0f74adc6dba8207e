// A bank of overlapping band masks over the bins of one one-sided real FFT.
// Centres are spaced geometrically from 40 Hz to half the sample rate; each
// mask rises as sin^2 from the previous centre and falls as cos^2 to the next,
// so neighbouring masks cross-fade and all of them sum to 1 in every bin.
// The bank stores no mask: each is computed afresh when it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace varnel {

class StreamedBandMasks {
public:
    // Throws ValueError for a negative band count.
    StreamedBandMasks(int64_t nfft, double sr, int64_t bands);

    // Number of bands.
    std::size_t size() const { return centers_.size(); }

    // The unnormalised mask of `band`; IndexError past the last band.
    std::vector<double> raw_mask(int64_t band) const;

    // The normalised mask of `band` (the raw mask divided by `denominator`).
    std::vector<double> operator[](int64_t band) const;

    // Bins [first, second) outside which the mask of `band` is exactly 0.
    std::pair<std::size_t, std::size_t> support(int64_t band) const;

    // The normalised mask of `band` over its support only, written into `out`
    // (resized, its storage reused); returns the support. The values equal
    // those of operator[] there.
    std::pair<std::size_t, std::size_t> normalized_support(int64_t band, std::vector<double>& out) const;

    // The normalised mask of `band` over bins [first, last) of its support,
    // bin j written to out[j - first]; the same values as operator[].
    void normalized_range(int64_t band, std::size_t first, std::size_t last, double* out) const;

    int64_t nfft() const { return nfft_; }
    double sr() const { return sr_; }
    const std::vector<double>& centers() const { return centers_; }
    const std::vector<double>& frequencies() const { return frequencies_; }
    const std::vector<double>& denominator() const { return denominator_; }

    // Yields the normalised masks of bands 0 .. size() - 1 in order, each one
    // computed when the iteration reaches it.
    class Iterator {
    public:
        using value_type = std::vector<double>;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        std::vector<double> operator*() const { return (*bank_)[static_cast<int64_t>(band_)]; }
        Iterator& operator++() {
            ++band_;
            return *this;
        }
        void operator++(int) { ++band_; }
        bool operator==(const Iterator& o) const { return band_ == o.band_; }
        std::size_t band() const { return band_; }

    private:
        friend class StreamedBandMasks;
        Iterator(const StreamedBandMasks* bank, std::size_t band) : bank_(bank), band_(band) {}
        const StreamedBandMasks* bank_ = nullptr;
        std::size_t band_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    void check_band(int64_t band) const;
    // Index of the first bin at or above `x`.
    std::size_t position(double x) const;
    // The raw mask of `band` over bins [lo, hi), bin j written to m[j - lo].
    void fill_raw(int64_t band, double* m, std::size_t lo, std::size_t hi) const;

    int64_t nfft_;
    double sr_;
    std::vector<double> centers_;
    std::vector<double> frequencies_;
    std::vector<double> denominator_;
};

}  // namespace varnel
