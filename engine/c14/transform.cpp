// The allocation transform pair.
//
// Forward: every row is framed with 1024 zeros before it and 1024 + (-N mod 256)
// zeros after it, cut into 2048-sample segments every 256 samples, windowed with
// the periodic Hann window, transformed and divided by the window sum.
//
// Inverse: every frame's 1025 bins go through an inverse real FFT (scaled by
// 1/2048), are multiplied by the window sum and then by the window, overlap-added
// and divided by the summed squared window; the first and last 1024 extended
// samples are dropped.
//
// Both run their frames in contiguous chunks, one chunk per worker thread. The
// chunking never changes a value: the forward frames are independent, and the
// inverse gives every thread a band of output samples of its own, into which it
// adds the contributing segments in ascending frame order: the order in which
// eight slab passes over the whole grid, highest sub-block first, would add them.
#include "c14/transform.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <string>
#include <thread>

#include "c14/constants.h"
#include "core/errors.h"
#include "platform/fft.h"

namespace varnel {
namespace {

constexpr int64_t kN = C14_NFFT;            // 2048
constexpr int64_t kHop = C14_HOP;           // 256
constexpr int64_t kBins = C14_BINS;         // 1025
constexpr int64_t kHalf = C14_NFFT / 2;     // 1024
constexpr int64_t kSub = C14_NFFT / C14_HOP;  // 8 sub-blocks per segment
// Row stride of the per-thread spectrum blocks: 1026 keeps every row of a
// single-precision block 16-byte aligned, which the FFT's vector plans need.
constexpr int64_t kBlockStride = kBins + 1;
// Frames transformed between two transpositions into the bins x frames layout.
constexpr int64_t kBlockFrames = 32;
// Fewest frames worth a thread of their own.
constexpr int64_t kMinFramesPerThread = 64;

// Pairwise summation keeps the window sum at 1024 exactly in both precisions.
template <class T>
T pairwise_sum(const T* a, int64_t n) {
    if (n <= 8) {
        T s = 0;
        for (int64_t i = 0; i < n; ++i) s += a[i];
        return s;
    }
    int64_t h = n / 2;
    return pairwise_sum(a, h) + pairwise_sum(a + h, n - h);
}

// The periodic Hann window in one precision, its sum, its squares and the
// summed squared window of a fully overlapped position (sub-blocks 7 down to 0).
template <class T>
struct Hann {
    alignas(64) T w[kN];
    alignas(64) T w2[kN];
    alignas(64) T full_weight[kHop];
    T sum;

    Hann() {
        for (int64_t n = 0; n < kN; ++n) {
            double v = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(kN));
            w[n] = T(v);
        }
        for (int64_t n = 0; n < kN; ++n) w2[n] = w[n] * w[n];
        sum = pairwise_sum(w, kN);
        for (int64_t c = 0; c < kHop; ++c) {
            T acc = 0;
            for (int64_t b = kSub - 1; b >= 0; --b) acc += w2[b * kHop + c];
            full_weight[c] = acc;
        }
    }
};

template <class T>
const Hann<T>& hann() {
    static const Hann<T> h;
    return h;
}

// Runs fn(begin, end) over contiguous parts of [0, units) on up to `workers`
// threads, the first part on the calling thread. Every thread is joined before
// this returns or rethrows the first failure.
template <class Fn>
void run_split(int64_t units, int workers, Fn&& fn) {
    int64_t parts = std::max<int64_t>(1, std::min<int64_t>(workers, units / kMinFramesPerThread));
    if (parts <= 1) {
        fn(int64_t{0}, units);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    auto body = [&](int64_t t) {
        try {
            fn(units * t / parts, units * (t + 1) / parts);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    struct Joiner {
        std::vector<std::thread> threads;
        ~Joiner() {
            for (auto& th : threads)
                if (th.joinable()) th.join();
        }
    } joiner;
    joiner.threads.reserve(parts - 1);
    for (int64_t t = 1; t < parts; ++t) joiner.threads.emplace_back(body, t);
    body(0);
    for (auto& th : joiner.threads) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// ---- element loops ----
// Fixed trip counts and unaliased pointers, so that these vectorise at -O2.

template <class T>
inline void window_segment(T* __restrict dst, const T* __restrict w, const T* __restrict src) {
    for (int64_t i = 0; i < kN; ++i) dst[i] = w[i] * src[i];
}

// Segment times the window sum (with the inverse FFT's 1/2048), then times the window.
template <class T>
inline void rewindow_segment(T* __restrict seg, const T* __restrict w, T scale) {
    for (int64_t i = 0; i < kN; ++i) seg[i] = (seg[i] * scale) * w[i];
}

// Accumulation and division in the segments' precision T, on samples stored as
// 64-bit floats. For T = float every stored value stays a float, so working
// through float casts gives exactly the values of a float grid.
template <class T>
inline void accumulate_row(double* __restrict dst, const T* __restrict src) {
    for (int64_t i = 0; i < kHop; ++i) dst[i] = double(T(dst[i]) + src[i]);
}

template <class T>
inline void accumulate(double* dst, const T* src, int64_t count) {
    if (count == kHop) return accumulate_row<T>(dst, src);
    for (int64_t i = 0; i < count; ++i) dst[i] = double(T(dst[i]) + src[i]);
}

template <class T>
inline void normalise_row(double* __restrict dst, const T* __restrict weight) {
    for (int64_t i = 0; i < kHop; ++i) {
        const T d = weight[i] > T(1e-10) ? weight[i] : T(1);
        dst[i] = double(T(dst[i]) / d);
    }
}

template <class T>
inline void normalise(double* dst, const T* weight, int64_t count) {
    if (count == kHop) return normalise_row<T>(dst, weight);
    for (int64_t i = 0; i < count; ++i) {
        const T d = weight[i] > T(1e-10) ? weight[i] : T(1);
        dst[i] = double(T(dst[i]) / d);
    }
}

// Rows of a bins x frames matrix lie a whole row of frames apart, too far for
// the hardware prefetchers: fetch the same frames of a row a few bins ahead.
constexpr int64_t kPrefetchRows = 8;
template <class E>
inline void prefetch_ahead(const E* row, std::size_t stride, int64_t count, bool write) {
    const char* p = reinterpret_cast<const char*>(row + kPrefetchRows * stride);
    const int64_t bytes = count * int64_t(sizeof(E));
    for (int64_t b = 0; b < bytes; b += 64) {
        if (write)
            __builtin_prefetch(p + b, 1);
        else
            __builtin_prefetch(p + b, 0);
    }
}

// Fetches the cache lines of `count` elements from p on.
template <class E>
inline void prefetch_range(const E* p, int64_t count) {
    const char* c = reinterpret_cast<const char*>(p);
    const int64_t bytes = count * int64_t(sizeof(E));
    for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0);
    __builtin_prefetch(c + bytes - 1, 0);
}

// ---- forward ----

// Writes `count` frames of a frame-major block into columns fb .. of out,
// divided by the window sum. When the sum is a power of two (it is 1024 in
// both precisions) the reciprocal is exact and multiplying by it gives the
// very same values as dividing.
template <class T, class Out, bool kReciprocal>
void store_block(const std::complex<T>* __restrict blk, MatrixView<std::complex<Out>> out, int64_t fb,
                 int64_t count, T sum) {
    const T inv = T(1) / sum;
    for (int64_t k = 0; k < kBins; ++k) {
        std::complex<Out>* __restrict dst = &out(k, fb);
        if (k + kPrefetchRows < kBins) prefetch_ahead(dst, out.stride, count, true);
        for (int64_t j = 0; j < count; ++j) {
            const std::complex<T> v = blk[j * kBlockStride + k];
            if constexpr (kReciprocal)
                dst[j] = std::complex<Out>(Out(v.real() * inv), Out(v.imag() * inv));
            else
                dst[j] = std::complex<Out>(Out(v.real() / sum), Out(v.imag() / sum));
        }
    }
}

template <class T>
bool is_power_of_two(T v) {
    int e = 0;
    return v > 0 && std::frexp(v, &e) == T(0.5);
}

// Frames [f0, f1) of the transform of x (n samples, computed in precision T)
// into out (bins x frames, element type std::complex<Out>).
template <class T, class Out>
void forward_frames(const T* x, int64_t n, MatrixView<std::complex<Out>> out, int64_t f0, int64_t f1) {
    const Hann<T>& h = hann<T>();
    auto seg = fft::allocate<T>(kN);
    auto block = fft::allocate<std::complex<T>>(kBlockFrames * kBlockStride);
    const bool reciprocal = is_power_of_two(h.sum);

    for (int64_t fb = f0; fb < f1; fb += kBlockFrames) {
        const int64_t count = std::min(kBlockFrames, f1 - fb);
        for (int64_t j = 0; j < count; ++j) {
            // Segment f covers input samples 256 f - 1024 .. 256 f + 1023.
            const int64_t start = (fb + j) * kHop - kHalf;
            const int64_t lo = std::clamp<int64_t>(-start, 0, kN);
            const int64_t hi = std::clamp<int64_t>(n - start, lo, kN);
            T* s = seg.get();
            if (lo == 0 && hi == kN) {
                window_segment(s, h.w, x + start);
            } else {
                for (int64_t i = 0; i < lo; ++i) s[i] = 0;
                for (int64_t i = lo; i < hi; ++i) s[i] = h.w[i] * x[start + i];
                for (int64_t i = hi; i < kN; ++i) s[i] = 0;
            }
            fft::r2c(kN, s, block.get() + j * kBlockStride, 1);
        }
        if (reciprocal)
            store_block<T, Out, true>(block.get(), out, fb, count, h.sum);
        else
            store_block<T, Out, false>(block.get(), out, fb, count, h.sum);
    }
}

template <class T, class Out>
void forward(std::span<const T> audio, MatrixView<std::complex<Out>> out, int workers) {
    const int64_t n = int64_t(audio.size());
    const int64_t frames = c14_frame_count(n);
    if (int64_t(out.rows) != kBins || int64_t(out.cols) != frames)
        throw ValueError("spectrum target must be 1025 x " + std::to_string(frames));
    run_split(frames, workers, [&](int64_t f0, int64_t f1) { forward_frames<T, Out>(audio.data(), n, out, f0, f1); });
}

template <class T>
Matrix<std::complex<T>> forward_new(std::span<const T> audio, int workers) {
    Matrix<std::complex<T>> out(kBins, c14_frame_count(int64_t(audio.size())));
    forward<T, T>(audio, out.view(), workers);
    return out;
}

// ---- inverse ----

// Output band [q0, q1) of 256-sample rows of the result (row q holds samples
// 256 q ..; extended grid row q + 4), `keep` samples in all, F frames.
// gather(k, f, count, dst, stride) writes bin k of frames f .. f + count - 1 to
// dst[j * stride]; prefetch(k, f, count) fetches what that gather will read.
// kFrames frames are gathered at a time: few enough that the block being
// transformed and the next one, fetched meanwhile, both stay in cache.
template <class T, int64_t kFrames, class Gather, class Prefetch>
void inverse_band(const Gather& gather, const Prefetch& prefetch, int64_t F, double* out, int64_t keep,
                  int64_t q0, int64_t q1) {
    const Hann<T>& h = hann<T>();
    auto seg = fft::allocate<T>(kN);
    auto block = fft::allocate<std::complex<T>>(kFrames * kBlockStride);
    // Inverse FFT scale 1/2048 times the window sum: a power-of-two factor, so
    // one product rounds exactly like the two in sequence.
    const T scale = h.sum / T(kN);
    const int64_t rows_off = kHalf / kHop;  // 4 extended rows dropped before the result

    // Rows are zeroed just before their first segment arrives and divided by
    // their weight as soon as their last segment has been added, while in cache.
    alignas(64) T partial[kHop];
    int64_t next_zero = q0, next_done = q0;
    auto zero_rows_to = [&](int64_t q_end) {
        for (; next_zero < std::min(q_end, q1); ++next_zero) {
            const int64_t base = next_zero * kHop;
            std::fill(out + base, out + base + std::min(kHop, keep - base), 0.0);
        }
    };
    auto finish_rows_to = [&](int64_t q_end) {
        for (; next_done < std::min(q_end, q1); ++next_done) {
            const int64_t r = next_done + rows_off;  // extended grid row
            const int64_t base = next_done * kHop;
            const T* weight = h.full_weight;
            if (r < kSub - 1 || r > F - 1) {
                // Fewer than eight segments overlap here: sum the squared window
                // of those that do, highest sub-block first.
                const int64_t b_hi = std::min<int64_t>(kSub - 1, r);
                const int64_t b_lo = std::max<int64_t>(0, r - (F - 1));
                for (int64_t c = 0; c < kHop; ++c) {
                    T acc = 0;
                    for (int64_t b = b_hi; b >= b_lo; --b) acc += h.w2[b * kHop + c];
                    partial[c] = acc;
                }
                weight = partial;
            }
            normalise<T>(out + base, weight, std::min(kHop, keep - base));
        }
    };

    // Frames whose segments reach rows q0 .. q1 - 1 (extended rows q0 + 4 ..).
    const int64_t f_first = std::max<int64_t>(0, q0 + rows_off - (kSub - 1));
    const int64_t f_last = std::min<int64_t>(F - 1, q1 - 1 + rows_off);

    for (int64_t fb = f_first; fb <= f_last; fb += kFrames) {
        const int64_t count = std::min(kFrames, f_last + 1 - fb);
        for (int64_t k = 0; k < kBins; ++k) gather(k, fb, count, block.get() + k, kBlockStride);
        // While this block's frames are transformed, fetch the next block's
        // bins a share of the rows per frame, so that its gather finds them in
        // cache instead of waiting on one strided row after another.
        const int64_t next_fb = fb + kFrames;
        const int64_t next_count = std::min(kFrames, f_last + 1 - next_fb);
        const int64_t rows_per_frame = (kBins + count - 1) / count;
        for (int64_t j = 0; j < count; ++j) {
            const int64_t f = fb + j;
            if (next_count > 0) {
                const int64_t k_end = std::min(kBins, (j + 1) * rows_per_frame);
                for (int64_t k = j * rows_per_frame; k < k_end; ++k) prefetch(k, next_fb, next_count);
            }
            std::complex<T>* bins = block.get() + j * kBlockStride;
            bins[0].imag(0);
            bins[kBins - 1].imag(0);
            T* s = seg.get();
            fft::c2r(kN, bins, s, 1);
            rewindow_segment(s, h.w, scale);
            // Sub-block b lands on extended row f + b, result row f + b - 4.
            zero_rows_to(f + kSub - rows_off);
            for (int64_t b = 0; b < kSub; ++b) {
                const int64_t q = f + b - rows_off;
                if (q < q0 || q >= q1) continue;
                const int64_t base = q * kHop;
                accumulate<T>(out + base, s + b * kHop, std::min(kHop, keep - base));
            }
            finish_rows_to(f - rows_off + 1);
        }
    }
    zero_rows_to(q1);  // rows no segment reaches (none within 256 (F - 1) samples)
    finish_rows_to(q1);
}

// Spectra of any other bin count would be read out of bounds.
inline void check_bins(std::size_t rows) {
    if (int64_t(rows) != kBins) throw ValueError("spectrum must have 1025 bins");
}

template <class T, int64_t kFrames, class Gather, class Prefetch>
int64_t inverse(const Gather& gather, const Prefetch& prefetch, int64_t F, std::span<double> out, int workers) {
    if (F < 1) return 0;
    const int64_t keep = std::min<int64_t>(int64_t(out.size()), kHop * (F - 1));
    if (keep <= 0) return 0;
    const int64_t rows = (keep + kHop - 1) / kHop;
    run_split(rows, workers,
              [&](int64_t q0, int64_t q1) { inverse_band<T, kFrames>(gather, prefetch, F, out.data(), keep, q0, q1); });
    return keep;
}

// Reads bins k of `count` frames of a spectrum view into a frame-major block.
template <class T>
auto view_gather(MatrixView<const std::complex<T>> spectrum) {
    return [spectrum](int64_t k, int64_t f, int64_t count, std::complex<T>* dst, int64_t stride) {
        const std::complex<T>* src = spectrum.data + k * spectrum.stride + f;
        if (k + kPrefetchRows < kBins) prefetch_ahead(src, spectrum.stride, count, false);
        for (int64_t j = 0; j < count; ++j) dst[j * stride] = src[j];
    };
}

template <class T>
auto view_prefetch(MatrixView<const std::complex<T>> spectrum) {
    return [spectrum](int64_t k, int64_t f, int64_t count) {
        prefetch_range(spectrum.data + k * spectrum.stride + f, count);
    };
}

// Frames per gathered block of a spectrum view.
constexpr int64_t kViewFrames = 16;

template <class T>
int64_t inverse_view(MatrixView<const std::complex<T>> spectrum, std::span<double> out, int workers) {
    return inverse<T, kViewFrames>(view_gather(spectrum), view_prefetch(spectrum), int64_t(spectrum.cols), out,
                                   workers);
}

template <class T>
std::vector<double> inverse_new(MatrixView<const std::complex<T>> spectrum, int64_t frames, int workers) {
    check_bins(spectrum.rows);
    const int64_t F = int64_t(spectrum.cols);
    const int64_t keep = F < 1 ? 0 : std::clamp<int64_t>(frames, 0, kHop * (F - 1));
    std::vector<double> out(keep);
    inverse_view<T>(spectrum, out, workers);
    return out;
}

}  // namespace

Matrix<std::complex<double>> _c14_transform(std::span<const double> audio, int64_t, int workers) {
    return forward_new<double>(audio, workers);
}

Matrix<std::complex<float>> _c14_transform(std::span<const float> audio, int64_t, int workers) {
    return forward_new<float>(audio, workers);
}

void _c14_transform(std::span<const double> audio, MatrixView<std::complex<double>> out, int workers) {
    forward<double, double>(audio, out, workers);
}

void _c14_transform(std::span<const double> audio, MatrixView<std::complex<float>> out, int workers) {
    forward<double, float>(audio, out, workers);
}

void _c14_transform(std::span<const float> audio, MatrixView<std::complex<float>> out, int workers) {
    forward<float, float>(audio, out, workers);
}

std::vector<double> _c14_inverse(MatrixView<const std::complex<double>> spectrum, int64_t frames, int64_t,
                                 int workers) {
    return inverse_new<double>(spectrum, frames, workers);
}

std::vector<double> _c14_inverse(MatrixView<const std::complex<float>> spectrum, int64_t frames, int64_t,
                                 int workers) {
    return inverse_new<float>(spectrum, frames, workers);
}

int64_t _c14_inverse(MatrixView<const std::complex<double>> spectrum, std::span<double> out, int workers) {
    check_bins(spectrum.rows);
    return inverse_view<double>(spectrum, out, workers);
}

int64_t _c14_inverse(MatrixView<const std::complex<float>> spectrum, std::span<double> out, int workers) {
    check_bins(spectrum.rows);
    return inverse_view<float>(spectrum, out, workers);
}

int64_t _c14_inverse(MatrixView<const double> weights, MatrixView<const std::complex<float>> spectrum,
                     std::span<double> out, int workers) {
    check_bins(spectrum.rows);
    if (weights.rows != spectrum.rows || weights.cols != spectrum.cols)
        throw ValueError("weights must have the spectrum's shape");
    auto gather = [weights, spectrum](int64_t k, int64_t f, int64_t count, std::complex<double>* dst,
                                      int64_t stride) {
        const double* wr = weights.data + k * weights.stride + f;
        const std::complex<float>* sr = spectrum.data + k * spectrum.stride + f;
        if (k + kPrefetchRows < kBins) {
            prefetch_ahead(wr, weights.stride, count, false);
            prefetch_ahead(sr, spectrum.stride, count, false);
        }
        for (int64_t j = 0; j < count; ++j)
            dst[j * stride] = std::complex<double>(wr[j] * double(sr[j].real()), wr[j] * double(sr[j].imag()));
    };
    auto prefetch = [weights, spectrum](int64_t k, int64_t f, int64_t count) {
        prefetch_range(weights.data + k * weights.stride + f, count);
        prefetch_range(spectrum.data + k * spectrum.stride + f, count);
    };
    // Two narrower sources: a wider block keeps their rows' runs long.
    return inverse<double, kBlockFrames>(gather, prefetch, int64_t(spectrum.cols), out, workers);
}

}  // namespace varnel
