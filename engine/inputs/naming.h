// Naming rules for audio inputs: which names are audio files, which are mono
// .L/.R sides, when two spellings name the same stem, how names are ordered
// and how they are quoted in messages. Pure text operations: no file is read.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// Audio extensions, lower case with their leading dot, in this order.
inline constexpr std::array<std::string_view, 5> AUDIO{".wav", ".aif", ".aiff", ".flac", ".caf"};

// Stem and extension of a base name. The extension starts at the last "."
// when something other than "." comes before it; otherwise it is empty and
// the stem is the whole name ("a." -> ("a", "."), ".wav" -> (".wav", "")).
std::pair<std::string, std::string> split_extension(const std::string& base);

// True when the lower-cased extension (with its dot) is one of AUDIO.
bool is_audio_extension(const std::string& extension);

// True for names that every folder listing of the engine skips.
inline bool is_hidden_name(const std::string& name) { return !name.empty() && name.front() == '.'; }

// NFC, then full Unicode lower-casing: equal results name the same stem.
std::string _normalized_stem_name(const std::string& name);

// (lower-cased NFC form, NFC form): case variants sort together, the
// upper-case Latin spelling first; composed and decomposed spellings tie.
std::pair<std::string, std::string> _audio_filename_sort_key(const std::string& filename);

// Base names in file-name-key order (stable), each in curly quotes as
// written, joined by " and ": “a.wav” and “b.wav”.
std::string _quoted_files(const std::vector<std::string>& paths);

// For an audio file name whose stem ends in ".L"/".R" (any case): the name
// before the suffix as written, and the side letter 'l' or 'r'.
std::optional<std::pair<std::string, char>> _terminal_side(const std::string& path);

// Sorts names (or paths, keyed by their base names) by file-name key, stably.
void sort_by_filename_key(std::vector<std::string>& names);

}  // namespace varnel
