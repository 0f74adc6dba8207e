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
#include "platform/thread_pool.h"

namespace varnel {
namespace {

constexpr int64_t kN = C14_NFFT;            // 2048
constexpr int64_t kHop = C14_HOP;           // 256
constexpr int64_t kBins = C14_BINS;         // 1025
constexpr int64_t kHalf = C14_NFFT / 2;     // 1024
constexpr int64_t kSub = C14_NFFT / C14_HOP;  // 8 sub-blocks per segment
// Row stride of the per-thread spectrum blocks: 1026 keeps every row of a
// single-precision block 16-byte aligned, which the FFT's vector plans need.
constexpr int64_t kBlockStride = C14_BLOCK_STRIDE;
// Frames transformed between two transpositions into the bins x frames layout.
constexpr int64_t kBlockFrames = C14_BLOCK_FRAMES;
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
// threads, the first part on the calling thread and the others as tasks on
// `pool`, or on threads started for the call when there is no pool. Every
// part has ended before this returns or rethrows the first failure.
template <class Fn>
void run_split(int64_t units, int workers, ThreadPool* pool, Fn&& fn) {
    int64_t parts = std::max<int64_t>(1, std::min<int64_t>(workers, units / kMinFramesPerThread));
    if (parts <= 1) {
        fn(int64_t{0}, units);
        return;
    }
    if (pool) {
        run_parts(pool, std::size_t(parts), [&](std::size_t t) {
            const auto k = int64_t(t);
            fn(units * k / parts, units * (k + 1) / parts);
        });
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
    for (int64_t t = 1; t < parts; ++t) joiner.threads.push_back(start_thread(body, t));
    body(0);
    for (auto& th : joiner.threads) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// ---- element loops ----
// Fixed trip counts and unaliased pointers, so that these vectorise at -O2.

// Samples of type In are widened to the window's precision T first.
template <class T, class In>
inline void window_segment(T* __restrict dst, const T* __restrict w, const In* __restrict src) {
    for (int64_t i = 0; i < kN; ++i) dst[i] = w[i] * T(src[i]);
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

template <class T>
bool is_power_of_two(T v) {
    int e = 0;
    return v > 0 && std::frexp(v, &e) == T(0.5);
}

// Divides one frame's bins by the window sum. When the sum is a power of two
// (it is 1024 in both precisions) the reciprocal is exact and multiplying by
// it gives the very same values as dividing.
template <class T>
void scale_bins(std::complex<T>* __restrict bins, const Hann<T>& h) {
    static const bool reciprocal = is_power_of_two(h.sum);
    if (reciprocal) {
        const T inv = T(1) / h.sum;
        for (int64_t k = 0; k < kBins; ++k) bins[k] = std::complex<T>(bins[k].real() * inv, bins[k].imag() * inv);
    } else {
        for (int64_t k = 0; k < kBins; ++k) bins[k] = std::complex<T>(bins[k].real() / h.sum, bins[k].imag() / h.sum);
    }
}

// Frames fb .. fb + count - 1 of the transform of x (n samples of type In,
// computed in precision T) into a frame-major block; `seg` holds 2048 values.
template <class T, class In>
void forward_block(const In* x, int64_t n, int64_t fb, int64_t count, std::complex<T>* block, T* seg) {
    const Hann<T>& h = hann<T>();
    for (int64_t j = 0; j < count; ++j) {
        // Segment f covers input samples 256 f - 1024 .. 256 f + 1023.
        const int64_t start = (fb + j) * kHop - kHalf;
        const int64_t lo = std::clamp<int64_t>(-start, 0, kN);
        const int64_t hi = std::clamp<int64_t>(n - start, lo, kN);
        if (lo == 0 && hi == kN) {
            window_segment(seg, h.w, x + start);
        } else {
            for (int64_t i = 0; i < lo; ++i) seg[i] = 0;
            for (int64_t i = lo; i < hi; ++i) seg[i] = h.w[i] * T(x[start + i]);
            for (int64_t i = hi; i < kN; ++i) seg[i] = 0;
        }
        std::complex<T>* bins = block + j * kBlockStride;
        fft::r2c(kN, seg, bins, 1);
        scale_bins(bins, h);
    }
}

// Writes `count` frames of a frame-major block into columns fb .. of out.
template <class T, class Out>
void store_block(const std::complex<T>* __restrict blk, MatrixView<std::complex<Out>> out, int64_t fb,
                 int64_t count) {
    for (int64_t k = 0; k < kBins; ++k) {
        std::complex<Out>* __restrict dst = &out(k, fb);
        if (k + kPrefetchRows < kBins) prefetch_ahead(dst, out.stride, count, true);
        for (int64_t j = 0; j < count; ++j) {
            const std::complex<T> v = blk[j * kBlockStride + k];
            dst[j] = std::complex<Out>(Out(v.real()), Out(v.imag()));
        }
    }
}

// Frames [f0, f1) of the transform of x (n samples, computed in precision T)
// into out (bins x frames, element type std::complex<Out>).
template <class T, class Out>
void forward_frames(const T* x, int64_t n, MatrixView<std::complex<Out>> out, int64_t f0, int64_t f1) {
    auto seg = fft::allocate<T>(kN);
    auto block = fft::allocate<std::complex<T>>(kBlockFrames * kBlockStride);
    for (int64_t fb = f0; fb < f1; fb += kBlockFrames) {
        const int64_t count = std::min(kBlockFrames, f1 - fb);
        forward_block(x, n, fb, count, block.get(), seg.get());
        store_block<T, Out>(block.get(), out, fb, count);
    }
}

template <class T, class Out>
void forward(std::span<const T> audio, MatrixView<std::complex<Out>> out, int workers, ThreadPool* pool) {
    const int64_t n = int64_t(audio.size());
    const int64_t frames = c14_frame_count(n);
    if (int64_t(out.rows) != kBins || int64_t(out.cols) != frames)
        throw ValueError("spectrum target must be 1025 x " + std::to_string(frames));
    run_split(frames, workers, pool,
              [&](int64_t f0, int64_t f1) { forward_frames<T, Out>(audio.data(), n, out, f0, f1); });
}

template <class T>
Matrix<std::complex<T>> forward_new(std::span<const T> audio, int workers) {
    Matrix<std::complex<T>> out(kBins, c14_frame_count(int64_t(audio.size())));
    forward<T, T>(audio, out.view(), workers, nullptr);
    return out;
}

template <class In>
void transform_block(std::span<const In> audio, int64_t first, int64_t count, std::complex<double>* block) {
    if (count < 0 || count > kBlockFrames) throw ValueError("a block holds at most 32 frames");
    thread_local const fft::Buffer<double> seg = fft::allocate<double>(kN);
    forward_block(audio.data(), int64_t(audio.size()), first, count, block, seg.get());
}

// ---- inverse ----

// The summed squared window of extended grid row r of an F-frame spectrum:
// the fully overlapped sum, or where fewer than eight segments overlap (the
// first and last rows) the sum over those that do, highest sub-block first,
// written into `partial`.
template <class T>
const T* row_weight(const Hann<T>& h, int64_t r, int64_t F, T* partial) {
    if (r >= kSub - 1 && r <= F - 1) return h.full_weight;
    const int64_t b_hi = std::min<int64_t>(kSub - 1, r);
    const int64_t b_lo = std::max<int64_t>(0, r - (F - 1));
    for (int64_t c = 0; c < kHop; ++c) {
        T acc = 0;
        for (int64_t b = b_hi; b >= b_lo; --b) acc += h.w2[b * kHop + c];
        partial[c] = acc;
    }
    return partial;
}

// Output band [q0, q1) of 256-sample rows of the result (row q holds samples
// 256 q ..; extended grid row q + 4), `keep` samples in all, F frames.
// source.fill(f, count, block, spare) writes the bins of frames f .. f +
// count - 1 frame-major into `block`; source.prefetch(k0, k1, f, count)
// fetches what the next fill will read of bins k0 .. k1 - 1.
// kFrames frames are gathered at a time: few enough that the block being
// transformed and the next one, fetched meanwhile, both stay in cache.
template <class T, int64_t kFrames, class Source>
void inverse_band(const Source& source, int64_t F, double* out, int64_t keep, int64_t q0, int64_t q1) {
    const Hann<T>& h = hann<T>();
    auto seg = fft::allocate<T>(kN);
    auto block = fft::allocate<std::complex<T>>(kFrames * kBlockStride);
    auto spare = fft::allocate<std::complex<T>>(kFrames * kBlockStride);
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
            const int64_t base = next_done * kHop;
            normalise<T>(out + base, row_weight(h, next_done + rows_off, F, partial), std::min(kHop, keep - base));
        }
    };

    // Frames whose segments reach rows q0 .. q1 - 1 (extended rows q0 + 4 ..).
    const int64_t f_first = std::max<int64_t>(0, q0 + rows_off - (kSub - 1));
    const int64_t f_last = std::min<int64_t>(F - 1, q1 - 1 + rows_off);

    for (int64_t fb = f_first; fb <= f_last; fb += kFrames) {
        const int64_t count = std::min(kFrames, f_last + 1 - fb);
        source.fill(fb, count, block.get(), spare.get());
        // While this block's frames are transformed, fetch the next block's
        // bins a share of the rows per frame, so that its fill finds them in
        // cache instead of waiting on one strided row after another.
        const int64_t next_fb = fb + kFrames;
        const int64_t next_count = std::min(kFrames, f_last + 1 - next_fb);
        const int64_t rows_per_frame = (kBins + count - 1) / count;
        for (int64_t j = 0; j < count; ++j) {
            const int64_t f = fb + j;
            if (next_count > 0) {
                const int64_t k0 = std::min(kBins, j * rows_per_frame);
                const int64_t k1 = std::min(kBins, (j + 1) * rows_per_frame);
                if (k0 < k1) source.prefetch(k0, k1, next_fb, next_count);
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

template <class T, int64_t kFrames, class Source>
int64_t inverse(const Source& source, int64_t F, std::span<double> out, int workers, ThreadPool* pool) {
    if (F < 1) return 0;
    const int64_t keep = std::min<int64_t>(int64_t(out.size()), kHop * (F - 1));
    if (keep <= 0) return 0;
    const int64_t rows = (keep + kHop - 1) / kHop;
    run_split(rows, workers, pool, [&](int64_t q0, int64_t q1) {
        inverse_band<T, kFrames>(source, F, out.data(), keep, q0, q1);
    });
    return keep;
}

// A stored spectrum, read bin row by bin row.
template <class T>
struct ViewSource {
    MatrixView<const std::complex<T>> spectrum;
    void fill(int64_t f, int64_t count, std::complex<T>* block, std::complex<T>*) const {
        for (int64_t k = 0; k < kBins; ++k) {
            const std::complex<T>* src = spectrum.data + k * spectrum.stride + f;
            if (k + kPrefetchRows < kBins) prefetch_ahead(src, spectrum.stride, count, false);
            std::complex<T>* dst = block + k;
            for (int64_t j = 0; j < count; ++j) dst[j * kBlockStride] = src[j];
        }
    }
    void prefetch(int64_t k0, int64_t k1, int64_t f, int64_t count) const {
        for (int64_t k = k0; k < k1; ++k) prefetch_range(spectrum.data + k * spectrum.stride + f, count);
    }
};

// Weights x a single-precision spectrum, each product in double precision.
struct WeightedSource {
    MatrixView<const double> weights;
    MatrixView<const std::complex<float>> spectrum;
    void fill(int64_t f, int64_t count, std::complex<double>* block, std::complex<double>*) const {
        for (int64_t k = 0; k < kBins; ++k) {
            const double* wr = weights.data + k * weights.stride + f;
            const std::complex<float>* sr = spectrum.data + k * spectrum.stride + f;
            if (k + kPrefetchRows < kBins) {
                prefetch_ahead(wr, weights.stride, count, false);
                prefetch_ahead(sr, spectrum.stride, count, false);
            }
            std::complex<double>* dst = block + k;
            for (int64_t j = 0; j < count; ++j)
                dst[j * kBlockStride] =
                    std::complex<double>(wr[j] * double(sr[j].real()), wr[j] * double(sr[j].imag()));
        }
    }
    void prefetch(int64_t k0, int64_t k1, int64_t f, int64_t count) const {
        for (int64_t k = k0; k < k1; ++k) {
            prefetch_range(weights.data + k * weights.stride + f, count);
            prefetch_range(spectrum.data + k * spectrum.stride + f, count);
        }
    }
};

// A caller's source, behind its interface.
struct DynamicSource {
    const C14SpectrumSource& source;
    void fill(int64_t f, int64_t count, std::complex<double>* block, std::complex<double>* spare) const {
        source.fill(f, count, block, spare);
    }
    void prefetch(int64_t k0, int64_t k1, int64_t f, int64_t count) const { source.prefetch(k0, k1, f, count); }
};

// Frames per gathered block of a spectrum view.
constexpr int64_t kViewFrames = 16;

template <class T>
int64_t inverse_view(MatrixView<const std::complex<T>> spectrum, std::span<double> out, int workers,
                     ThreadPool* pool) {
    return inverse<T, kViewFrames>(ViewSource<T>{spectrum}, int64_t(spectrum.cols), out, workers, pool);
}

template <class T>
std::vector<double> inverse_new(MatrixView<const std::complex<T>> spectrum, int64_t frames, int workers) {
    check_bins(spectrum.rows);
    const int64_t F = int64_t(spectrum.cols);
    const int64_t keep = F < 1 ? 0 : std::clamp<int64_t>(frames, 0, kHop * (F - 1));
    std::vector<double> out(keep);
    inverse_view<T>(spectrum, out, workers, nullptr);
    return out;
}

}  // namespace

Matrix<std::complex<double>> _c14_transform(std::span<const double> audio, int64_t, int workers) {
    return forward_new<double>(audio, workers);
}

Matrix<std::complex<float>> _c14_transform(std::span<const float> audio, int64_t, int workers) {
    return forward_new<float>(audio, workers);
}

void _c14_transform(std::span<const double> audio, MatrixView<std::complex<double>> out, int workers,
                    ThreadPool* pool) {
    forward<double, double>(audio, out, workers, pool);
}

void _c14_transform(std::span<const double> audio, MatrixView<std::complex<float>> out, int workers,
                    ThreadPool* pool) {
    forward<double, float>(audio, out, workers, pool);
}

void _c14_transform(std::span<const float> audio, MatrixView<std::complex<float>> out, int workers,
                    ThreadPool* pool) {
    forward<float, float>(audio, out, workers, pool);
}

void _c14_transform_block(std::span<const float> audio, int64_t first, int64_t count, std::complex<double>* block) {
    transform_block(audio, first, count, block);
}

void _c14_transform_block(std::span<const double> audio, int64_t first, int64_t count, std::complex<double>* block) {
    transform_block(audio, first, count, block);
}

std::vector<double> _c14_inverse(MatrixView<const std::complex<double>> spectrum, int64_t frames, int64_t,
                                 int workers) {
    return inverse_new<double>(spectrum, frames, workers);
}

std::vector<double> _c14_inverse(MatrixView<const std::complex<float>> spectrum, int64_t frames, int64_t,
                                 int workers) {
    return inverse_new<float>(spectrum, frames, workers);
}

int64_t _c14_inverse(MatrixView<const std::complex<double>> spectrum, std::span<double> out, int workers,
                     ThreadPool* pool) {
    check_bins(spectrum.rows);
    return inverse_view<double>(spectrum, out, workers, pool);
}

int64_t _c14_inverse(MatrixView<const std::complex<float>> spectrum, std::span<double> out, int workers,
                     ThreadPool* pool) {
    check_bins(spectrum.rows);
    return inverse_view<float>(spectrum, out, workers, pool);
}

int64_t _c14_inverse(MatrixView<const double> weights, MatrixView<const std::complex<float>> spectrum,
                     std::span<double> out, int workers, ThreadPool* pool) {
    check_bins(spectrum.rows);
    if (weights.rows != spectrum.rows || weights.cols != spectrum.cols)
        throw ValueError("weights must have the spectrum's shape");
    // Two narrower sources: a wider block keeps their rows' runs long.
    return inverse<double, kBlockFrames>(WeightedSource{weights, spectrum}, int64_t(spectrum.cols), out, workers,
                                         pool);
}

int64_t _c14_inverse(const C14SpectrumSource& source, int64_t frames, std::span<double> out, int workers,
                     ThreadPool* pool) {
    return inverse<double, kViewFrames>(DynamicSource{source}, frames, out, workers, pool);
}

}  // namespace varnel
