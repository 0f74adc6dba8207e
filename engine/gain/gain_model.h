// The single-band shared gain model.
#pragma once

#include <cstdint>

#include "core/audio.h"

namespace varnel {

struct GainModelResult {
    StemMap models;      // each tap times G, in tap order
    AudioBuffer gain;    // G, shaped like the mix
    AudioBuffer model_sum;
};

GainModelResult shared_single_band_model(const AudioBuffer& mix, const StemMap& taps, int64_t sr,
                                         double gain_window_ms, double gain_smooth_ms);

}  // namespace varnel
