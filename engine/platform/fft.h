// Real FFTs of any length on FFTW. Plans are made once per (length, precision,
// direction, thread count, alignment) under one mutex and executed with the
// new-array functions, so any thread may transform at once. The thread count
// belongs to the call.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace varnel::fft {

// Forward real FFT of length n: n reals in, n/2 + 1 complex bins out (no scaling).
void r2c(std::size_t n, const double* in, std::complex<double>* out, int threads = 1);
void r2c(std::size_t n, const float* in, std::complex<float>* out, int threads = 1);

// Inverse real FFT of length n: n/2 + 1 bins in, n reals out, unnormalised (a
// round trip multiplies by n). The input array is overwritten. Only the real
// parts of bin 0 and (for even n) bin n/2 are used.
void c2r(std::size_t n, std::complex<double>* in, double* out, int threads = 1);
void c2r(std::size_t n, std::complex<float>* in, float* out, int threads = 1);

// Memory from the FFT library's allocator (suitably aligned), freed by the deleter.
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
