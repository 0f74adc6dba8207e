#include "output/band_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <numbers>

namespace varnel {

namespace {

// Rows of small transforms gathered before they are interleaved into the
// output, so that every output cache line is written whole; half as many for
// the widest spans, which keeps the workspace (2 + 2 + rows) * S inside one
// one-sided spectrum of nfft.
constexpr std::size_t kRows = 8;
constexpr std::size_t kWideRows = 4;

// The smallest number of small transforms worth the decomposition.
constexpr std::size_t kMinRows = 16;

std::size_t rows_for(std::size_t S, std::size_t nfft) { return S * 32 <= nfft ? kRows : kWideRows; }

// A span this many times the next power of two above the support: fewer rows
// to twiddle for a slightly longer small transform.
constexpr std::size_t kWiden = 2;

// Inverse real plans of small lengths, made once each. The library's planner
// is made safe against planning from other threads of the process.
fftw_plan small_plan(std::size_t S) {
    static std::mutex m;
    static auto& plans = *new std::map<std::size_t, fftw_plan>;  // never destroyed: plans outlive exit
    std::lock_guard lk(m);
    static const bool safe = [] {
        fftw_make_planner_thread_safe();
        return true;
    }();
    (void)safe;
    auto it = plans.find(S);
    if (it != plans.end()) return it->second;
    double* r = fftw_alloc_real(S);
    fftw_complex* c = fftw_alloc_complex(S / 2 + 1);
    fftw_plan p = r && c ? fftw_plan_dft_c2r_1d(static_cast<int>(S), c, r, FFTW_ESTIMATE) : nullptr;
    fftw_free(r);
    fftw_free(c);
    if (!p) throw std::bad_alloc();
    plans.emplace(S, p);
    return p;
}

std::size_t next_power_of_two(std::size_t k) {
    std::size_t p = 1;
    while (p < k) p <<= 1;
    return p;
}

// u (S values) becomes its Hermitian fold u[k] + conj(u[S - k]) over the
// bins 0 .. S/2 that an inverse real transform reads: the real part of the
// inverse of u, doubled.
void fold(std::complex<double>* u, std::size_t S) {
    double* v = reinterpret_cast<double*>(u);
    v[0] = 2.0 * v[0];
    v[1] = 0.0;
    for (std::size_t k = 1; k < S / 2; ++k) {
        v[2 * k] += v[2 * (S - k)];
        v[2 * k + 1] -= v[2 * (S - k) + 1];
    }
    v[S] = 2.0 * v[S];
    v[S + 1] = 0.0;
}

}  // namespace

BandInverse::BandInverse(int64_t nfft)
    : nfft_(static_cast<std::size_t>(std::max<int64_t>(nfft, 0))),
      power_of_two_(nfft >= 2 && (nfft & (nfft - 1)) == 0) {
    if (!power_of_two_) return;
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < nfft_) ++bits;
    shift_ = bits / 2;
    low_mask_ = (std::size_t{1} << shift_) - 1;
    const double step = 2.0 * std::numbers::pi / static_cast<double>(nfft_);
    auto unit = [&](std::size_t m) {
        const double angle = step * static_cast<double>(m);
        return cd(std::cos(angle), std::sin(angle));
    };
    low_.resize(std::size_t{1} << shift_);
    for (std::size_t j = 0; j < low_.size(); ++j) low_[j] = unit(j);
    high_.resize(nfft_ >> shift_);
    for (std::size_t j = 0; j < high_.size(); ++j) high_[j] = unit(j << shift_);
}

std::size_t BandInverse::span(std::size_t lo, std::size_t hi) const {
    if (!power_of_two_ || hi <= lo) return 0;
    const std::size_t most = nfft_ / kMinRows;
    std::size_t S = std::max<std::size_t>(next_power_of_two(hi - lo), 4);
    if (S > most) return 0;
    S = std::min(S * kWiden, most);
    return S;
}

std::size_t BandInverse::workspace(std::size_t S) const { return (2 + rows_for(S, nfft_)) * S; }

void BandInverse::pack(const cd* spectrum, const double* mask, std::size_t lo, std::size_t hi, cd* out) const {
    const double* s = reinterpret_cast<const double*>(spectrum);
    double* o = reinterpret_cast<double*>(out);
    for (std::size_t j = lo; j < hi; ++j) {
        const double m = mask[j - lo];
        o[2 * (j - lo)] = s[2 * j] * m;
        o[2 * (j - lo) + 1] = s[2 * j + 1] * m;
    }
    for (const std::size_t edge : {std::size_t{0}, nfft_ / 2}) {
        if (edge >= lo && edge < hi) out[edge - lo] = cd(0.5 * out[edge - lo].real(), 0.0);
    }
}

void BandInverse::pair(const cd* x, const cd* y, std::size_t lo, std::size_t hi, std::size_t S, int64_t n, double* a,
                       double* b, cd* work) const {
    const fftw_plan plan = small_plan(S);
    const std::size_t R = nfft_ / S;
    const std::size_t frames = static_cast<std::size_t>(std::max<int64_t>(n, 0));
    const std::size_t rows = std::min(R, frames);
    const std::size_t K = hi - lo;
    const std::size_t mask = nfft_ - 1;
    const std::size_t residue = S - 1;
    cd* ua = work;
    cd* ub = work + S;
    double* ya = reinterpret_cast<double*>(work + 2 * S);
    const std::size_t block = rows_for(S, nfft_);
    double* yb = ya + block * S;
    for (std::size_t first = 0; first < rows; first += block) {
        const std::size_t count = std::min(block, rows - first);
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t t1 = first + r;
            std::memset(static_cast<void*>(ua), 0, 2 * S * sizeof(cd));
            std::size_t m = (lo * t1) & mask;
            for (std::size_t j = 0; j < K; ++j) {
                const cd w = twiddle(m);
                m = (m + t1) & mask;
                const std::size_t idx = (lo + j) & residue;
                const double wr = w.real(), wi = w.imag();
                const double xr = x[j].real(), xi = x[j].imag();
                const double yr = y[j].real(), yi = y[j].imag();
                ua[idx] = cd(xr * wr - xi * wi, xr * wi + xi * wr);
                ub[idx] = cd(yr * wr - yi * wi, yr * wi + yi * wr);
            }
            fold(ua, S);
            fold(ub, S);
            fftw_execute_dft_c2r(plan, reinterpret_cast<fftw_complex*>(ua), ya + r * S);
            fftw_execute_dft_c2r(plan, reinterpret_cast<fftw_complex*>(ub), yb + r * S);
        }
        // Row t1 holds the samples t1 + R * t2.
        for (std::size_t t2 = 0; t2 < S; ++t2) {
            const std::size_t base = first + R * t2;
            if (base >= frames) break;
            const std::size_t take = std::min(count, frames - base);
            for (std::size_t r = 0; r < take; ++r) {
                a[base + r] = ya[r * S + t2];
                b[base + r] = yb[r * S + t2];
            }
        }
    }
}

}  // namespace varnel
