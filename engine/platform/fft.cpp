#include "platform/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>
#include <tuple>

namespace varnel::fft {
namespace {

std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Every length is planned by estimate: a measured plan can pick a different
// algorithm in each process, and with it different rounding, so the same
// input would not give the same output twice. (Measuring also costs seconds
// per length; it gains under 20% on the short transforms.)
unsigned plan_flags(std::size_t /*n*/, bool unaligned) {
    unsigned f = FFTW_ESTIMATE;
    if (unaligned) f |= FFTW_UNALIGNED;
    return f;
}

using Key = std::tuple<std::size_t, int, bool, bool>;  // length, threads, inverse, unaligned

template <class T>
struct Traits;

template <>
struct Traits<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static void init() {
        static bool done = [] {
            fftw_make_planner_thread_safe();
            return fftw_init_threads() != 0;
        }();
        (void)done;
    }
    static Plan make(std::size_t n, int threads, bool inverse, bool unaligned) {
        init();
        fftw_plan_with_nthreads(threads);
        double* r = fftw_alloc_real(n);
        Complex* c = fftw_alloc_complex(n / 2 + 1);
        Plan p = inverse ? fftw_plan_dft_c2r_1d(int(n), c, r, plan_flags(n, unaligned))
                         : fftw_plan_dft_r2c_1d(int(n), r, c, plan_flags(n, unaligned));
        fftw_free(r);
        fftw_free(c);
        return p;
    }
    static int align(const void* p) { return fftw_alignment_of((double*)p); }
    static void r2c(Plan p, const double* in, std::complex<double>* out) {
        fftw_execute_dft_r2c(p, const_cast<double*>(in), reinterpret_cast<Complex*>(out));
    }
    static void c2r(Plan p, std::complex<double>* in, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<Complex*>(in), out);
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
    static Plan make(std::size_t n, int threads, bool inverse, bool unaligned) {
        init();
        fftwf_plan_with_nthreads(threads);
        float* r = fftwf_alloc_real(n);
        Complex* c = fftwf_alloc_complex(n / 2 + 1);
        Plan p = inverse ? fftwf_plan_dft_c2r_1d(int(n), c, r, plan_flags(n, unaligned))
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

template <class T>
typename Traits<T>::Plan plan_for(std::size_t n, int threads, bool inverse, const void* in, const void* out) {
    bool unaligned = Traits<T>::align(in) != 0 || Traits<T>::align(out) != 0;
    if (threads < 1) threads = 1;
    // Never destroyed: plans stay valid for threads still running at exit.
    static auto& plans = *new std::map<Key, typename Traits<T>::Plan>;  // guarded by planner_mutex
    std::lock_guard lk(planner_mutex());
    Key key{n, threads, inverse, unaligned};
    auto it = plans.find(key);
    if (it != plans.end()) return it->second;
    auto p = Traits<T>::make(n, threads, inverse, unaligned);
    if (!p) throw std::bad_alloc();
    plans.emplace(key, p);
    return p;
}

}  // namespace

void r2c(std::size_t n, const double* in, std::complex<double>* out, int threads) {
    Traits<double>::r2c(plan_for<double>(n, threads, false, in, out), in, out);
}
void r2c(std::size_t n, const float* in, std::complex<float>* out, int threads) {
    Traits<float>::r2c(plan_for<float>(n, threads, false, in, out), in, out);
}
void c2r(std::size_t n, std::complex<double>* in, double* out, int threads) {
    Traits<double>::c2r(plan_for<double>(n, threads, true, in, out), in, out);
}
void c2r(std::size_t n, std::complex<float>* in, float* out, int threads) {
    Traits<float>::c2r(plan_for<float>(n, threads, true, in, out), in, out);
}

void Free::operator()(void* p) const { fftw_free(p); }

void* allocate_bytes(std::size_t bytes) {
    void* p = fftw_malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace varnel::fft
