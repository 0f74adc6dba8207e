// Planning: turns the chosen mix file and the taps folder into StemInput
// records (one file, or a mono .L/.R pair) before any audio is read, refusing
// names that are ambiguous or incomplete.
#pragma once

#include <string>
#include <vector>

#include "core/audio.h"

namespace varnel {

// Plans the mix. A file without a side suffix is taken as it is, without
// listing its folder; a .L/.R side is paired with its other side from the
// same folder (absolute paths, left first). Throws ValueError for a nameless,
// duplicate or unmatched side, FileSystemError when that folder cannot be listed.
StemInput plan_mix_input(const std::string& path);

// Plans every tap in `folder`, sorted by normalized name. Paths are `folder`
// joined with each entry's name. Throws ValueError for duplicate or unmatched
// sides and for names that would share a stem, FileSystemError when the
// folder cannot be listed.
std::vector<StemInput> plan_stem_inputs(const std::string& folder);

}  // namespace varnel
