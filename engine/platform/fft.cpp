/*
 * Runs one-dimensional Fourier transforms through FFTW and hands out the aligned memory that suits
 * them. A transform looks up a plan by its shape, thread count and alignment, makes it on scratch
 * arrays the first time, and then executes it on the caller's arrays. The plan maps share one
 * mutex, which is held for lookup and planning but not during execution, so transforms can run
 * side by side. Arrays off FFTW's preferred alignment get plans of their own. The allocator at the
 * end keeps a header before each block, from which Free learns how to release it.
 */
#include "platform/fft.h"

#include <fftw3.h>

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include <map>
#include <mutex>
#include <new>
#include <tuple>

namespace varnel::fft {
namespace {

// One lock for both precisions and for the strided plans. It also keeps the setting of the thread
// count and the planning that uses it together, since that count is global to FFTW's planner.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Every length is planned by estimate (see the header). Measuring would also
// cost seconds per length and gains under 20% on the short transforms.
unsigned plan_flags(std::size_t /*n*/, bool unaligned) {
    unsigned f = FFTW_ESTIMATE;
    // A plan may otherwise assume that the arrays it runs on are aligned like those it was made
    // with, and use vector instructions that fail on others.
    if (unaligned) f |= FFTW_UNALIGNED;
    return f;
}

// Real forward, real inverse, complex inverse.
enum class Kind { r2c, c2r, c2c };

// length, threads, kind, unaligned, in place
using Key = std::tuple<std::size_t, int, Kind, bool, bool>;

// Maps a sample type to the matching FFTW library, so that plan_for() can be written once for both
// precisions.
template <class T>
struct Traits;

template <>
struct Traits<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    // The static's initializer runs once, even when several threads arrive together. It must come
    // before the first call that sets a thread count.
    static void init() {
        static bool done = [] {
            fftw_make_planner_thread_safe();
            return fftw_init_threads() != 0;
        }();
        (void)done;
    }
    // Plans on scratch arrays that are freed at once: the plan is later run with FFTW's new-array
    // calls, which take the caller's pointers. Returns null when an allocation or the planning
    // fails, and the caller turns that into an exception.
    static Plan make(std::size_t n, int threads, Kind kind, bool unaligned, bool in_place) {
        init();
        fftw_plan_with_nthreads(threads);
        const unsigned flags = plan_flags(n, unaligned);
        if (kind == Kind::c2c) {
            Complex* in = fftw_alloc_complex(n);
            Complex* out = in_place ? in : fftw_alloc_complex(n);
            Plan p = in && out ? fftw_plan_dft_1d(int(n), in, out, FFTW_BACKWARD, flags) : nullptr;
            // In place, `out` is the same block as `in` and must not be freed twice.
            if (!in_place) fftw_free(out);
            fftw_free(in);
            return p;
        }
        // A real transform of n values has n / 2 + 1 complex ones: 5 for n = 8. In place, those 5
        // give room for 10 doubles, enough for the 8 reals.
        Complex* c = fftw_alloc_complex(n / 2 + 1);
        double* r = in_place ? reinterpret_cast<double*>(c) : fftw_alloc_real(n);
        Plan p = nullptr;
        if (c && r)
            p = kind == Kind::c2r ? fftw_plan_dft_c2r_1d(int(n), c, r, flags) : fftw_plan_dft_r2c_1d(int(n), r, c, flags);
        if (!in_place) fftw_free(r);
        fftw_free(c);
        return p;
    }
    // 0 means aligned as well as FFTW's vector code wants. The cast only drops const, which FFTW's
    // signature lacks.
    static int align(const void* p) { return fftw_alignment_of((double*)p); }
    static void r2c(Plan p, const double* in, std::complex<double>* out) {
        fftw_execute_dft_r2c(p, const_cast<double*>(in), reinterpret_cast<Complex*>(out));
    }
    // `in` is not const because FFTW's complex-to-real transforms may overwrite their input.
    static void c2r(Plan p, std::complex<double>* in, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<Complex*>(in), out);
    }
    static void c2c(Plan p, std::complex<double>* in, std::complex<double>* out) {
        fftw_execute_dft(p, reinterpret_cast<Complex*>(in), reinterpret_cast<Complex*>(out));
    }
};

template <>
struct Traits<float> {
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static void init() {
        static bool done = [] {
            fftwf_make_planner_thread_safe();
            return fftwf_init_threads() != 0;
        }();
        (void)done;
    }
    static Plan make(std::size_t n, int threads, Kind kind, bool unaligned, bool in_place) {
        init();
        (void)in_place;  // single precision is only planned out of place, real to complex and back
        // The single-precision library keeps its own thread count, separate from the one set for
        // double.
        fftwf_plan_with_nthreads(threads);
        float* r = fftwf_alloc_real(n);
        Complex* c = fftwf_alloc_complex(n / 2 + 1);
        Plan p = kind == Kind::c2r ? fftwf_plan_dft_c2r_1d(int(n), c, r, plan_flags(n, unaligned))
                                   : fftwf_plan_dft_r2c_1d(int(n), r, c, plan_flags(n, unaligned));
        fftwf_free(r);
        fftwf_free(c);
        return p;
    }
    static int align(const void* p) { return fftwf_alignment_of((float*)p); }
    static void r2c(Plan p, const float* in, std::complex<float>* out) {
        fftwf_execute_dft_r2c(p, const_cast<float*>(in), reinterpret_cast<Complex*>(out));
    }
    static void c2r(Plan p, std::complex<float>* in, float* out) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<Complex*>(in), out);
    }
};

// One misaligned array is enough to need the unaligned plan, as a plan covers input and output
// together.
template <class T>
bool misaligned(const void* in, const void* out) {
    return Traits<T>::align(in) != 0 || Traits<T>::align(out) != 0;
}

template <class T>
typename Traits<T>::Plan plan_for(std::size_t n, int threads, Kind kind, bool unaligned, bool in_place = false) {
    // Folds 0 and negative counts into 1, so they share a plan with single-threaded calls.
    if (threads < 1) threads = 1;
    // Never destroyed: plans stay valid for threads still running at exit.
    static auto& plans = *new std::map<Key, typename Traits<T>::Plan>;  // guarded by planner_mutex
    // Held through planning as well as lookup, so two threads that ask for the same new plan do
    // not both make it.
    std::lock_guard lk(planner_mutex());
    Key key{n, threads, kind, unaligned, in_place};
    auto it = plans.find(key);
    if (it != plans.end()) return it->second;
    auto p = Traits<T>::make(n, threads, kind, unaligned, in_place);
    // Thrown before the map is touched, so a failure is not remembered and a later call tries
    // again.
    if (!p) throw std::bad_alloc();
    plans.emplace(key, p);
    return p;
}

}  // namespace

// The plan is made for separate arrays, so `in` and `out` must not overlap.
void r2c(std::size_t n, const double* in, std::complex<double>* out, int threads) {
    Traits<double>::r2c(plan_for<double>(n, threads, Kind::r2c, misaligned<double>(in, out)), in, out);
}
void r2c(std::size_t n, const float* in, std::complex<float>* out, int threads) {
    Traits<float>::r2c(plan_for<float>(n, threads, Kind::r2c, misaligned<float>(in, out)), in, out);
}
// FFTW does not scale, so a forward transform followed by this one returns n times the original
// values.
void c2r(std::size_t n, std::complex<double>* in, double* out, int threads) {
    Traits<double>::c2r(plan_for<double>(n, threads, Kind::c2r, misaligned<double>(in, out)), in, out);
}
void c2r(std::size_t n, std::complex<float>* in, float* out, int threads) {
    Traits<float>::c2r(plan_for<float>(n, threads, Kind::c2r, misaligned<float>(in, out)), in, out);
}

// Fetches the aligned plan up front, so calls with aligned arrays skip the lock and the map.
// `in_place` must match later use: `in` and `out` the same array when true, separate ones when
// false.
ComplexInverse::ComplexInverse(std::size_t n, bool in_place)
    : n_(n), in_place_(in_place), plan_(plan_for<double>(n, 1, Kind::c2c, false, in_place)) {}

void ComplexInverse::operator()(std::complex<double>* in, std::complex<double>* out) const {
    if (misaligned<double>(in, out))
        return Traits<double>::c2c(plan_for<double>(n_, 1, Kind::c2c, true, in_place_), in, out);
    Traits<double>::c2c(static_cast<fftw_plan>(plan_), in, out);
}

namespace {

// Strided plans, by (length, count, stride, distance, aligned, in place);
// made once each.
fftw_plan many_plan(std::size_t n, std::size_t count, std::size_t stride, std::size_t distance, bool unaligned,
                    bool in_place) {
    using ManyKey = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, bool, bool>;
    static auto& plans = *new std::map<ManyKey, fftw_plan>;  // guarded by planner_mutex
    // Must stay ahead of the thread-count call below, as this may be the first use of FFTW in the
    // process.
    Traits<double>::init();
    std::lock_guard lk(planner_mutex());
    const ManyKey key{n, count, stride, distance, unaligned, in_place};
    auto it = plans.find(key);
    if (it != plans.end()) return it->second;
    fftw_plan_with_nthreads(1);
    // Elements from the first one touched to the last: for n = 4, count = 3, stride = 3 and
    // distance = 1 that is 2 + 9 + 1 = 12. Both n and count must be at least 1, as the unsigned
    // subtractions would wrap.
    const std::size_t span = (count - 1) * distance + (n - 1) * stride + 1;
    fftw_complex* in = fftw_alloc_complex(span);
    fftw_complex* out = in_place ? in : fftw_alloc_complex(span);
    const int len = static_cast<int>(n);
    fftw_plan p = in && out ? fftw_plan_many_dft(1, &len, static_cast<int>(count), in, nullptr, static_cast<int>(stride),
                                                 static_cast<int>(distance), out, nullptr, static_cast<int>(stride),
                                                 static_cast<int>(distance), FFTW_FORWARD, plan_flags(n, unaligned))
                            : nullptr;
    if (!in_place) fftw_free(out);
    fftw_free(in);
    if (!p) throw std::bad_alloc();
    plans.emplace(key, p);
    return p;
}

}  // namespace

// Keeps the shape beside the plan, because a call with misaligned arrays has to look up another
// plan for the same shape.
ComplexForwardMany::ComplexForwardMany(std::size_t n, std::size_t count, std::size_t stride, std::size_t distance,
                                       bool in_place)
    : plan_(many_plan(n, count, stride, distance, false, in_place)),
      n_(n),
      count_(count),
      stride_(stride),
      distance_(distance),
      in_place_(in_place) {}

void ComplexForwardMany::operator()(std::complex<double>* data) const {
    assert(in_place_);
    fftw_plan p = static_cast<fftw_plan>(plan_);
    if (misaligned<double>(data, data)) p = many_plan(n_, count_, stride_, distance_, true, true);
    Traits<double>::c2c(p, data, data);
}

// The input must be a different array from the output; the other overload serves plans made in
// place.
void ComplexForwardMany::operator()(const std::complex<double>* in, std::complex<double>* out) const {
    assert(!in_place_ && in != out);
    fftw_plan p = static_cast<fftw_plan>(plan_);
    if (misaligned<double>(in, out)) p = many_plan(n_, count_, stride_, distance_, true, false);
    // FFTW leaves an out-of-place complex transform's input as it was.
    Traits<double>::c2c(p, const_cast<std::complex<double>*>(in), out);
}

namespace {

// Every block starts with this header one cache line before the pointer
// handed out: large blocks are mapped from the system and unmapped when
// freed (the allocator would keep them, and the process's resident memory,
// after a free), small ones come from the allocator.
struct BlockHeader {
    // The address to give back to the system or the allocator, which differs from the pointer
    // handed out.
    void* base;
    std::size_t mapped;  // bytes mapped at base, 0 for the allocator's memory
};
// A full 64 bytes, though the header is smaller, so that the data after it keeps the 64-byte
// alignment of the block.
constexpr std::size_t kHeader = 64;
static_assert(sizeof(BlockHeader) <= kHeader);
// 2 MiB, used both as the size from which blocks are mapped and as the boundary they start on.
constexpr std::size_t kHuge = std::size_t{2} << 20;

}  // namespace

// Accepts only null or a pointer from allocate_bytes(), since it reads the header just before it.
void Free::operator()(void* p) const {
    if (!p) return;
    const BlockHeader* h = reinterpret_cast<const BlockHeader*>(static_cast<char*>(p) - kHeader);
    if (h->mapped)
        munmap(h->base, h->mapped);
    else
        std::free(h->base);
}

// Mapped blocks start zeroed but small ones do not, so callers must not count on the contents.
void* allocate_bytes(std::size_t bytes) {
    void* base = nullptr;
    std::size_t mapped = 0;
    char* p = nullptr;
    if (bytes >= kHuge) {
        // Long arrays start on a huge-page boundary and ask for huge pages
        // where the system offers them on request: transforms and transposes
        // that walk them with long strides then stay clear of
        // address-translation misses.
        mapped = bytes + 2 * kHuge;
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        // The header's room is added before rounding up, so it still lies inside the mapping. The
        // start moves by at most 2 MiB + 63 bytes, which the extra 4 MiB covers with all of
        // `bytes` behind it.
        const auto at = reinterpret_cast<std::uintptr_t>(base) + kHeader;
        p = reinterpret_cast<char*>((at + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Only a hint: if it is refused, the block works the same on ordinary pages.
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
    } else {
        // The header makes even a request for 0 bytes a real allocation with a pointer that can be
        // freed.
        if (posix_memalign(&base, 64, bytes + kHeader) != 0 || !base) throw std::bad_alloc();
        p = static_cast<char*>(base) + kHeader;
    }
    *reinterpret_cast<BlockHeader*>(p - kHeader) = BlockHeader{base, mapped};
    return p;
}

}  // namespace varnel::fft
