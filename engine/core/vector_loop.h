// Marks a hot loop function whose element-wise minima, maxima and clips must
// vectorise. GCC keeps comparisons of floating-point values as branches while
// it assumes that they may trap; the values computed are the same either way
// (IEEE results do not depend on it; only exception flags would).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VARNEL_VECTOR_LOOP __attribute__((optimize("no-trapping-math")))
#else
#define VARNEL_VECTOR_LOOP
#endif
