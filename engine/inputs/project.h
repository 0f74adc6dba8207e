// Project folder resolution: finds the taps folder and the mix in fixed
// candidate sub-folders, defaults the output folder and prints the input summary.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"

namespace varnel {

// Searched in this order, relative to the project folder.
inline constexpr std::array<std::string_view, 5> TAP_FOLDER_CANDIDATES{"taps", "media/stems+mix/taps", "stems+mix/taps",
                                                                       "Taps", "stems"};
inline constexpr std::array<std::string_view, 5> MIX_FOLDER_CANDIDATES{"mix", "media/stems+mix/mix", "stems+mix/mix",
                                                                       "Mix", "master"};

// Paths of the audio-named entries directly inside `d` (files and folders
// alike, hidden names skipped), in code-point order; empty when `d` is not a
// folder. Throws FileSystemError when `d` is a folder that cannot be listed.
std::vector<std::string> audio_in(const std::string& d);

// Completes args.mix, args.taps and args.out from the project folder and, in a
// processing run, prints the input summary. Ends the run with a Refusal when
// the taps folder or the mix cannot be found, or an excerpt suggestion lacks --mix.
void resolve(Args& args);

}  // namespace varnel
