// FFTs of any length on FFTW, the only place that talks to FFTW. Plans are
// made once per kind, length and layout (precision, direction, thread count,
// alignment, in place or not, batch) under one mutex, always by estimate: a
// measured plan can pick another algorithm, and with it other rounding, in
// each process, so the same input would not give the same output twice.
// Plans are kept for the life of the process and executed with the
// new-array functions.
//
// Threads: every function and handle here may be called from any number of
// threads at once, for the same length too. FFTW's planner must run on one
// thread at a time, so making a plan (the first transform of a kind, length
// and layout, a handle's construction, a handle's first misaligned array)
// holds one process-wide mutex, and r2c and c2r look their plan up under it
// on every call; a handle given aligned arrays takes no lock at all, so one
// handle may serve several threads. A transform only reads its plan, so
// threads share plans but not arrays: what a transform writes (its output,
// and the input of c2r and ComplexInverse) must be the calling thread's own.
// Plans are never destroyed, so threads still running at exit may transform.
// allocate() and Free take no lock of their own.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace varnel::fft {

// Forward real FFT of length n: n reals in, n/2 + 1 complex bins out (no scaling).
//
// `threads` is the number of threads FFTW itself may use for this one
// transform; its plans are kept apart per count. The engine runs transforms
// side by side on its own pools instead and passes 1 everywhere: a plan for
// another count may split the work differently and round differently.
void r2c(std::size_t n, const double* in, std::complex<double>* out, int threads = 1);
void r2c(std::size_t n, const float* in, std::complex<float>* out, int threads = 1);

// Inverse real FFT of length n: n/2 + 1 bins in, n reals out, unnormalised (a
// round trip multiplies by n). The input array is overwritten. Only the real
// parts of bin 0 and (for even n) bin n/2 are used. `threads` as for r2c.
void c2r(std::size_t n, std::complex<double>* in, double* out, int threads = 1);
void c2r(std::size_t n, std::complex<float>* in, float* out, int threads = 1);

// The handles below hold one length's single-threaded plan, taken from the
// cache once, for loops that run many transforms of that length: a call
// takes no lock. Arrays aligned like memory from allocate() use the plan
// directly; others go through the cache's plan for unaligned arrays, which
// may round differently in the last bits.

// The unnormalised inverse complex FFT of length n: x[t] = sum over k of
// X[k] exp(2 pi i k t / n). Two real signals with Hermitian spectra A and B
// come out at once as the real and imaginary parts of the inverse of A + iB.
// In place (in == out) or not, as planned; `in` may be overwritten.
class ComplexInverse {
public:
    explicit ComplexInverse(std::size_t n, bool in_place = true);
    std::size_t size() const { return n_; }
    void operator()(std::complex<double>* in, std::complex<double>* out) const;

private:
    std::size_t n_;
    bool in_place_;
    void* plan_;
};

// The unnormalised forward complex FFT of length n (exp(-2 pi i k t / n)),
// over `count` arrays at once, each element `stride` values from the next
// and each array `distance` values from the next; in place or not, as
// planned (the output laid out like the input). In place, FFTW may take a
// buffer from the allocator on every call; out of place it takes none.
class ComplexForwardMany {
public:
    ComplexForwardMany(std::size_t n, std::size_t count, std::size_t stride, std::size_t distance,
                       bool in_place = true);
    // In place.
    void operator()(std::complex<double>* data) const;
    // Out of place: `in` is left as it was.
    void operator()(const std::complex<double>* in, std::complex<double>* out) const;

private:
    void* plan_;
    std::size_t n_ = 0, count_ = 0, stride_ = 0, distance_ = 0;
    bool in_place_ = true;
};

// Memory aligned for the transforms' vector instructions, freed by the
// deleter; long arrays start on a huge-page boundary (see fft.cpp).
struct Free {
    void operator()(void* p) const;
};
template <class T>
using Buffer = std::unique_ptr<T[], Free>;
void* allocate_bytes(std::size_t bytes);
template <class T>
Buffer<T> allocate(std::size_t n) {
    return Buffer<T>(static_cast<T*>(allocate_bytes(sizeof(T) * (n == 0 ? 1 : n))));
}

}  // namespace varnel::fft
