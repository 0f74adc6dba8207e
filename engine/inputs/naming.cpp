/*
 * Splits file names into stem, extension and side letter, and folds them into keys for comparing
 * and sorting. _terminal_side builds on split_extension and is_audio_extension, while
 * _quoted_files orders its names through sort_by_filename_key. Folded text serves comparison; the
 * stems and quoted names handed back keep the spelling they came in with.
 */
#include "inputs/naming.h"

#include <algorithm>

#include "platform/paths.h"
#include "platform/unicode.h"

namespace varnel {

std::pair<std::string, std::string> split_extension(const std::string& base) {
    std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) return {base, ""};
    // Only dots before the last one: a hidden name without extension.
    if (base.find_first_not_of('.') >= dot) return {base, ""};
    // Just the last dot splits, so "take.1.wav" gives "take.1" and ".wav".
    return {base.substr(0, dot), base.substr(dot)};
}

bool is_audio_extension(const std::string& extension) {
    if (extension.empty()) return false;
    std::string lower = unicode_lower(extension);
    return std::find(AUDIO.begin(), AUDIO.end(), lower) != AUDIO.end();
}

std::string _normalized_stem_name(const std::string& name) { return unicode_lower(nfc(name)); }

std::pair<std::string, std::string> _audio_filename_sort_key(const std::string& filename) {
    std::string n = nfc(filename);
    return {unicode_lower(n), n};
}

void sort_by_filename_key(std::vector<std::string>& names) {
    // Compute each key once; the sort compares keys many times.
    std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keyed;
    keyed.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) keyed.push_back({_audio_filename_sort_key(base_name(names[i])), i});
    // Paths with equal keys, such as one base name in two folders, keep their input order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    // Each index occurs once in keyed, so no name is read after it was moved out.
    for (auto& k : keyed) sorted.push_back(std::move(names[k.second]));
    names = std::move(sorted);
}

std::string _quoted_files(const std::vector<std::string>& paths) {
    std::vector<std::string> sorted = paths;
    sort_by_filename_key(sorted);
    std::string out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += " and ";
        out += "\u201C" + base_name(sorted[i]) + "\u201D";
    }
    return out;
}

std::optional<std::pair<std::string, char>> _terminal_side(const std::string& path) {
    auto [stem, extension] = split_extension(base_name(path));
    if (!is_audio_extension(extension)) return std::nullopt;
    std::string lower = unicode_lower(stem);
    // "Kick.L.wav" has the lowered stem "kick.l": a dot in the last byte but one, then the side
    // letter. A stem of just ".L" also passes and yields an empty name, which plan_mix_input
    // refuses.
    if (lower.size() < 2 || lower[lower.size() - 2] != '.') return std::nullopt;
    char side = lower.back();
    if (side != 'l' && side != 'r') return std::nullopt;
    // Only "L"/"l" and "R"/"r" lower-case to those letters, so the suffix is the
    // last two bytes of the name as written.
    return std::make_pair(stem.substr(0, stem.size() - 2), side);
}

}  // namespace varnel
