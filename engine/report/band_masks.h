// A bank of overlapping band masks over the bins of one one-sided real FFT.
// Centres are spaced geometrically from 40 Hz to half the sample rate; each
// mask rises as sin^2 from the previous centre and falls as cos^2 to the next,
// so neighbouring masks cross-fade and all of them sum to 1 in every bin.
// The bank stores no mask: each is computed afresh when it is asked for. Nor
// does it store its per-bin arrays (the bin frequencies and the masks' sum):
// they are worked out on request, with the values a stored array would hold,
// so a bank for a long transform costs no memory of the transform's size.
//
// Threads: every const member may be called from several threads at once
// (the leak's pack tasks ask for masks side by side): the bank keeps only
// what its constructor set and works each answer out in arrays of its own.
// A Values sequence may be shared too; an iterator is one thread's at a time.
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

    // A sequence of one value per bin, worked out on request.
    class Values {
    public:
        using Value = double (StreamedBandMasks::*)(std::size_t) const;
        Values(const StreamedBandMasks* bank, Value value) : bank_(bank), value_(value) {}
        std::size_t size() const { return bank_->bins_; }
        double operator[](std::size_t j) const { return (bank_->*value_)(j); }
        double back() const { return (*this)[size() - 1]; }

        class iterator {
        public:
            using value_type = double;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const Values* values, std::size_t j) : values_(values), j_(j) {}
            double operator*() const { return (*values_)[j_]; }
            iterator& operator++() {
                ++j_;
                return *this;
            }
            void operator++(int) { ++j_; }
            bool operator==(const iterator& o) const { return j_ == o.j_; }

        private:
            const Values* values_ = nullptr;
            std::size_t j_ = 0;
        };
        iterator begin() const { return iterator(this, 0); }
        iterator end() const { return iterator(this, size()); }

    private:
        const StreamedBandMasks* bank_;
        Value value_;
    };

    int64_t nfft() const { return nfft_; }
    double sr() const { return sr_; }
    const std::vector<double>& centers() const { return centers_; }
    // The bin frequencies, from 0 to sr / 2 (the last one exact).
    Values frequencies() const { return Values(this, &StreamedBandMasks::frequency); }
    // Per bin, the sum of the raw masks of every band (in band order),
    // floored at 1e-12.
    Values denominator() const { return Values(this, &StreamedBandMasks::denominator_at); }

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
    double frequency(std::size_t j) const;
    double denominator_at(std::size_t j) const;
    // Index of the first bin at or above `x`.
    std::size_t position(double x) const;
    // The raw mask of `band` over bins [lo, hi), bin j written to m[j - lo].
    void fill_raw(int64_t band, double* m, std::size_t lo, std::size_t hi) const;
    // The masks' sum over bins [first, last) into d[j - first], floored.
    void fill_denominator(std::size_t first, std::size_t last, double* d) const;

    int64_t nfft_;
    double sr_;
    std::vector<double> centers_;
    std::size_t bins_ = 0;  // nfft / 2 + 1
    double delta_ = 0.0;    // bin spacing
    double top_ = 0.0;      // sr / 2
};

}  // namespace varnel
