// Marks the hot loop functions worth a second machine-code version: the
// element-wise loops over rows and spectra of the array operations (smoothstep,
// history and transient), of the render's tail mask, projection, scoring and
// share allocation, and of the report's band transforms and gain leakage. On
// x86-64 Linux with GCC each is compiled twice, for the baseline instruction
// set and for AVX2, and the loader picks the one the machine runs; elsewhere
// (Arm, macOS, other compilers) and in builds with VARNEL_BASELINE_KERNELS
// (the thread sanitizer's: the loader runs the picking resolvers before the
// sanitizer is ready) it is an ordinary function. Both versions compute the
// very same values: the build never contracts a multiply and an add into one
// rounding (-ffp-contract=off), the AVX2 target does not include fused
// multiply-add, and every operation in these loops (add, multiply, divide,
// square root, conversion, comparison) is correctly rounded per element
// whatever the vector width.
//
// A marked function cannot be inlined into its callers; helpers it calls are
// declared VARNEL_INLINE so they are compiled into each version.
#pragma once

#include "core/vector_loop.h"

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(VARNEL_BASELINE_KERNELS)
#define VARNEL_KERNEL __attribute__((target_clones("avx2", "default"))) VARNEL_VECTOR_LOOP
#else
#define VARNEL_KERNEL VARNEL_VECTOR_LOOP
#endif

#if defined(__GNUC__)
#define VARNEL_INLINE __attribute__((always_inline)) inline
#else
#define VARNEL_INLINE inline
#endif
