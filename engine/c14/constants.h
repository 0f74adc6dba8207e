// Constants shared by the candidate-14 allocation and its support.
#pragma once

#include <array>
#include <cstdint>

namespace varnel {

inline constexpr int64_t C14_NFFT = 2048;
inline constexpr int64_t C14_HOP = 256;
inline constexpr int64_t C14_BINS = C14_NFFT / 2 + 1;  // 1025
inline constexpr int64_t C14_WARMUP_HOPS = 256;
inline constexpr int64_t C14_TAIL_HOPS = 128;
inline constexpr double C14_CHUNK_SECONDS = 20.0;
inline constexpr double C14_SPLIT_SECONDS = 60.0;
inline constexpr std::array<int64_t, 9> C14_HISTORY_LAGS{4, 7, 11, 17, 26, 40, 64, 96, 144};
inline constexpr double C14_HISTORY_DECAY_SECONDS = 0.42;

// Transform frames of a spectrum of n samples: ceil(n / 256) + 1.
inline constexpr int64_t c14_frame_count(int64_t n) { return (n + C14_HOP - 1) / C14_HOP + 1; }

}  // namespace varnel
