// The centred moving window's two shared rules: which sample a position
// outside the signal reads, and how a time becomes an odd window length.
//
// Three moving sums are built on them, each with its own summation, because
// each needs a different guarantee from its last bits:
// - the shared gain model (gain/gain_model.cpp) carries compensated sums, so
//   that after minutes of loud audio a silent stretch still sums to (almost)
//   exactly zero and meets its -140 dBFS test;
// - the contamination report (report/series_stats.cpp) restarts plain sums every
//   65536 frames, so stretches of the signal can be summed on different
//   threads and give the values of one pass;
// - the analysis (analysis/mean_square.h) moves a mean by (entering square -
//   leaving square) / W, so equal squares keep exactly equal means and two
//   trackers over one signal agree to the bit; its window may also be even.
// Changing one summation for another would change the values those users
// rely on, so only these rules are shared.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/arith.h"

namespace varnel {

// The index of a signal of n samples that position j reads when the signal
// is continued by mirroring about its ends with the end sample repeated: -1
// reads 0, -2 reads 1, n reads n - 1, n + 1 reads n - 2, and so on
// periodically (period 2n) further out.
inline int64_t mirror_index(int64_t j, int64_t n) {
    if (j >= 0 && j < n) return j;
    const int64_t m = floor_mod(j, 2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

// An odd window length from a length in samples: truncated toward zero, its
// lowest bit set, at least 3 (also for anything below 3, NaN included).
inline int64_t odd_window_length(double samples) {
    if (!(samples >= 3.0)) return 3;
    return std::max<int64_t>(static_cast<int64_t>(samples) | 1, 3);
}

}  // namespace varnel
