// Tempo, beat and bar analysis of the mix, proposing an excerpt of whole bars.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/audio.h"

namespace varnel {

struct ExcerptSuggestion {
    int64_t start_sample;
    int64_t length_samples;
    double bpm;
    int64_t bars;  // 2, 4, 8, 16, or 0 when no whole-bar excerpt fits
    double confidence;
};

// Proposes an excerpt of 2, 4, 8 or 16 four-beat bars close to `target`
// seconds, on the loudest stretch of the mix and snapped to a bar line. Short,
// silent or tempo-less mixes get fallback results. Raises ValueError when a
// sample inside the analysed frames is not finite.
ExcerptSuggestion suggest_excerpt(const AudioBuffer& mix, int64_t sr, double target = 30.0);

// The lag of the first largest value among ac_values[low .. high - 1], refined
// by a parabola through it and its neighbours (correction clipped to +-0.5).
// Needs 1 <= low < high <= ac_values.size() - 1.
double refined_period(std::span<const double> ac_values, int64_t low, int64_t high);

// The refined beat period of one envelope segment searched over lags lo .. hi - 1,
// or nothing when the segment holds fewer than 4 x hi values.
std::optional<double> period_of(std::span<const double> seg, int64_t lo, int64_t hi);

// The bar count and placement stage of suggest_excerpt for a known tempo and
// first downbeat t0 (seconds), exposed for tests.
ExcerptSuggestion _place_excerpt(const AudioBuffer& mix, int64_t sr, double target, double bpm, double t0,
                                 double confidence);

// Placement of the excerpt, exposed for tests: the loudest start s_star (in
// frames) moved to the nearest bar line t0 + k x bar_sec (halves to the even
// bar index), clamped into the mix; returns the start frame.
int64_t _snap_to_bar_line(int64_t s_star, int64_t sr, double t0, double bar_sec, double length_s, int64_t n);

}  // namespace varnel
