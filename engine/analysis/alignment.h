// Aligning taps that were bounced with an offset to the mix, by whole frames.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"

namespace varnel {

// `a` (channels x frames) delayed by `lag` frames (advanced for a negative
// lag), silence in the frames that come free. A lag of 0 hands back `a`
// itself: pass it with std::move to get the same storage back uncopied.
AudioBuffer align_tap(AudioBuffer a, int64_t lag);

// Measures every tap's lag against the mix on the "varnel-alignment" pool,
// then, in tap order on the calling thread, shifts a tap when |lag| > 2 and the
// shift strictly lowers the energy of mix - sum(taps). Shifted taps replace
// their entries in `taps` (keys and order kept); the result lists the applied
// lags in tap order.
LagMap align_taps_to_mix(const AudioBuffer& mix, StemMap& taps, int64_t sr);

// The apply step of align_taps_to_mix on given proposals (one (name, lag) per
// tap, in tap order), exposed for tests.
LagMap apply_lag_proposals(const AudioBuffer& mix, StemMap& taps,
                           const std::vector<std::pair<std::string, int64_t>>& proposals);

// The driver's line for one applied lag:
// alignment-json: {"name": "<escaped name>", "lag": <lag>}
std::string alignment_json_line(const std::string& name, int64_t lag);

}  // namespace varnel
