// Loading planned inputs as 64-bit audio and checking the taps against the mix.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/audio.h"

namespace varnel {

// Receives one tap length warning line, without its line break.
using MessageSink = std::function<void(const std::string&)>;

// Reads a whole audio file as 64-bit samples (integer formats scaled to full
// scale 1.0), channel rows by frame columns, with its sample rate. Throws
// AudioReadError with the audio library's message when the file cannot be
// opened or decoded.
std::pair<AudioBuffer, int64_t> load(const std::string& path);

// Reads one planned input: a single file as loaded, or a mono .L/.R pair
// checked (mono, same rate, same length) and joined into two rows.
std::pair<AudioBuffer, int64_t> load_audio_input(const StemInput& plan);

// Plans `folder` again and loads every tap in plan order, checking rate, then
// channels (unless `any_channels`), then length against the mix. A length off
// by 1 or 2 frames is fitted silently; a larger difference is refused with
// `strict_inputs`, else reported through `message` (default: a line on
// standard output) and fitted. Fitting cuts or zero-pads at the end.
StemMap load_stem_inputs(const std::string& folder, int64_t sr, int64_t channels, int64_t frames,
                         bool any_channels = false, bool strict_inputs = false, const MessageSink& message = {});

}  // namespace varnel
