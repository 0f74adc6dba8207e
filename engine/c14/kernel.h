// Marks the hot loop functions worth a second machine-code version: the
// element-wise loops over rows and spectra of the array operations (smoothstep,
// history and transient), of the render's tail mask, projection, scoring and
// share allocation, and of the report's band transforms and gain leakage. On
// x86-64 Linux with GCC each is compiled three times, for the baseline
// instruction set, for AVX2 and for AVX-512 (x86-64-v4), and the loader picks
// the widest the machine runs; elsewhere
// (Arm, macOS, other compilers) and in builds with VARNEL_BASELINE_KERNELS
// (the thread sanitizer's: the loader runs the picking resolvers before the
// sanitizer is ready) it is an ordinary function. Every version computes the
// very same values: the build never contracts a multiply and an add into one
// rounding (-ffp-contract=off, which holds for the AVX-512 version too,
// although its instruction set has fused multiply-add), and every operation
// in these loops (add, multiply, divide, square root, conversion, comparison)
// is correctly rounded per element whatever the vector width. GCC's
// vectoriser fuses a loop of complex products into multiply-adds regardless,
// so kernels form such products on vectors of their own (ComplexQuad), and
// scripts/test-kernels checks that the library holds no fused multiply-add.
//
// A marked function cannot be inlined into its callers; helpers it calls are
// declared VARNEL_INLINE so they are compiled into each version.
#pragma once

#include "core/vector_loop.h"

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(VARNEL_BASELINE_KERNELS)
#define VARNEL_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) VARNEL_VECTOR_LOOP
#else
#define VARNEL_KERNEL VARNEL_VECTOR_LOOP
#endif

#if defined(__GNUC__)
#define VARNEL_INLINE __attribute__((always_inline)) inline
#else
#define VARNEL_INLINE inline
#endif
