// The single-band shared gain model.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/audio.h"

namespace varnel {

struct GainModelResult {
    StemMap models;      // each tap times G, in tap order
    AudioBuffer gain;    // G, shaped like the mix
    AudioBuffer model_sum;
};

// Raises ValueError "single-band model needs channels, samples and taps",
// FloatingPointError "non-finite single-band mix", ValueError "single-band taps
// must match the finite full mix" or FloatingPointError "non-finite single-band
// model", in this order of checking.
GainModelResult shared_single_band_model(const AudioBuffer& mix, const StemMap& taps, int64_t sr,
                                         double gain_window_ms, double gain_smooth_ms);

// Window length in samples for a time in milliseconds: the truncated
// sr * ms / 1000, made odd, at least 3.
int64_t gain_window_samples(int64_t sr, double ms);

// One channel's finished gain curve: the windowed least-squares factor from the
// tap sum `bt` to the mix `bm` over `gw` samples, clipped to 0.02 .. 50.0, then
// smoothed over `sw` samples (0: no smoothing).
std::vector<double> ls_gain(std::span<const double> bm, std::span<const double> bt, int64_t gw, int64_t sw);

// `g` smoothed by a centred moving average of `sw` samples whose edges mirror
// the signal (end sample repeated, any window length); `g` itself when sw is 0.
std::vector<double> finish_gain(std::vector<double> g, int64_t sw);

}  // namespace varnel
