/*
 * Turns a mix path or a folder of taps into StemInput values, each with a name and either one path
 * or a left and right path in that order. Files are grouped by the normalized name left after the
 * extension and any side suffix are removed, so case and Unicode composition do not separate them.
 * Grouping comes first and the checks follow; an ambiguous or incomplete group throws ValueError
 * before a plan is returned. The work rests on names and folder listings, and no audio is decoded
 * here.
 */
#include "inputs/planning.h"

#include <algorithm>
#include <map>

#include "core/errors.h"
#include "inputs/naming.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace varnel {

namespace {

const char* const kOpen = "\u201C";
const char* const kClose = "\u201D";

std::vector<std::string> listed_names(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : list_directory(folder)) names.push_back(std::move(e.name));
    return names;
}

// Keys kept in the order they were first added, with a lookup index.
template <class V>
struct InsertionTable {
    std::vector<std::pair<std::string, V>> entries;
    std::map<std::string, std::size_t> index;

    // When the key exists, `fresh` is dropped and the stored value is returned. The reference
    // points into `entries`, so it must not be kept across a later call that adds a key, since the
    // vector may reallocate.
    V& get_or_add(const std::string& key, V fresh) {
        auto it = index.find(key);
        if (it != index.end()) return entries[it->second].second;
        index.emplace(key, entries.size());
        entries.emplace_back(key, std::move(fresh));
        return entries.back().second;
    }
    const V* find(const std::string& key) const {
        auto it = index.find(key);
        return it == index.end() ? nullptr : &entries[it->second].second;
    }
    // Entries in ascending code-point order of their keys.
    std::vector<const std::pair<std::string, V>*> by_key() const {
        // These pointers also go into `entries` and hold only while nothing is added.
        std::vector<const std::pair<std::string, V>*> out;
        for (auto& [key, i] : index) out.push_back(&entries[i]);
        return out;
    }
};

struct PairEntry {
    std::string display_name;
    std::vector<std::string> left;
    std::vector<std::string> right;
};

}  // namespace

StemInput plan_mix_input(const std::string& path) {
    auto side = _terminal_side(path);
    std::string base = base_name(path);
    // A path without a side suffix is taken as it is, without listing its folder.
    if (!side) return StemInput(split_extension(base).first, {path});

    const std::string& before = side->first;
    // Reached by a name such as ".L.wav", whose stem is nothing but the suffix.
    if (before.empty())
        throw ValueError(std::string(kOpen) + base + kClose + " has no mix name before its .L or .R suffix.");

    std::string key = _normalized_stem_name(before);
    std::string folder = parent_of_absolute(absolute_path(path));
    std::string mix_name = before;
    std::vector<std::string> left, right;

    std::vector<std::string> names = listed_names(folder);
    // Sorting makes the result and the messages independent of the order in which the folder is
    // listed.
    sort_by_filename_key(names);
    for (auto& name : names) {
        if (is_hidden_name(name)) continue;
        auto s = _terminal_side(name);
        // The key leaves out the extension, so "Mix.L.wav" and "Mix.R.aif" form a pair.
        if (!s || _normalized_stem_name(s->first) != key) continue;
        if (s->second == 'l') {
            left.push_back(path_join(folder, name));
            // The left side's spelling names the mix, even when the caller chose the right file.
            mix_name = s->first;
        } else {
            right.push_back(path_join(folder, name));
        }
    }

    const std::string keep = ". Keep exactly one .L and one .R file.";
    if (left.size() > 1)
        throw ValueError(_quoted_files(left) + " are duplicate left sides for mix " + kOpen + mix_name + kClose + keep);
    if (right.size() > 1)
        throw ValueError(_quoted_files(right) + " are duplicate right sides for mix " + kOpen + mix_name + kClose + keep);
    // Duplicates are ruled out above, so each side holds at most one file from here on.
    if (left.empty() || right.empty()) {
        std::string present;
        std::string missing;
        if (!left.empty()) {
            present = base_name(left[0]);
            missing = ".R";
        } else if (!right.empty()) {
            present = base_name(right[0]);
            missing = ".L";
        } else {
            // The chosen side itself is not in the listing (hidden or gone):
            // the other side is the one asked for.
            present = base;
            missing = side->second == 'l' ? ".R" : ".L";
        }
        throw ValueError(std::string(kOpen) + present + kClose + " is missing its matching " + missing +
                         " mono mix file for " + kOpen + mix_name + kClose + ".");
    }
    // Left must come first: load_audio_input puts the first file in row 0 and the second in row 1.
    return StemInput(mix_name, {left[0], right[0]});
}

std::vector<StemInput> plan_stem_inputs(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& name : listed_names(folder)) {
        // Besides hiding files, this keeps out ".L.wav", so no pair below can have an empty name.
        if (is_hidden_name(name)) continue;
        if (!is_audio_extension(split_extension(name).second)) continue;
        names.push_back(std::move(name));
    }
    sort_by_filename_key(names);

    InsertionTable<PairEntry> pairs;
    InsertionTable<std::vector<std::string>> standalone;
    for (auto& name : names) {
        std::string path = path_join(folder, name);
        if (auto side = _terminal_side(name)) {
            PairEntry& entry = pairs.get_or_add(_normalized_stem_name(side->first), PairEntry{side->first, {}, {}});
            if (side->second == 'l') {
                entry.left.push_back(path);
                // "Kick.L.wav" and "KICK.R.wav" share the key "kick" and are shown as "Kick"; the
                // right side's spelling stays only while no left side has been seen.
                entry.display_name = side->first;
            } else {
                entry.right.push_back(path);
            }
        } else {
            standalone.get_or_add(_normalized_stem_name(split_extension(name).first), {}).push_back(path);
        }
    }

    const std::string keep = ". Keep exactly one .L and one .R file.";
    // Going by key fixes which problem is reported first when several pairs are faulty. Within a
    // pair, duplicates come before a missing side, and a clash with a standalone file comes last.
    for (auto* kv : pairs.by_key()) {
        const std::string& key = kv->first;
        const PairEntry& e = kv->second;
        const std::string quoted_name = std::string(kOpen) + e.display_name + kClose;
        if (e.left.size() > 1) throw ValueError(_quoted_files(e.left) + " are duplicate left sides for " + quoted_name + keep);
        if (e.right.size() > 1)
            throw ValueError(_quoted_files(e.right) + " are duplicate right sides for " + quoted_name + keep);
        // An entry is created together with its first file, so at most one side is empty and
        // taking the first path of the other is valid.
        if (e.left.empty() || e.right.empty()) {
            bool has_left = !e.left.empty();
            std::string present = base_name(has_left ? e.left[0] : e.right[0]);
            throw ValueError(std::string(kOpen) + present + kClose + " is missing its matching " +
                             (has_left ? ".R" : ".L") + " mono file for " + quoted_name + ".");
        }
        // "Kick.L.wav", "Kick.R.wav" and "kick.wav" would all become the stem "kick". Both sides
        // hold exactly one file by now, so both can be quoted.
        if (const auto* clash = standalone.find(key)) {
            std::vector<std::string> all{e.left[0], e.right[0]};
            all.insert(all.end(), clash->begin(), clash->end());
            throw ValueError(_quoted_files(all) + " would all use the logical stem name " + quoted_name +
                             ". Rename the standalone file or the .L/.R pair.");
        }
    }
    for (auto* kv : standalone.by_key()) {
        // "kick.wav" and "kick.aif" collide here, because the key has no extension.
        if (kv->second.size() > 1)
            throw ValueError(_quoted_files(kv->second) +
                             " would print with the same stem name. Rename one so every source stem has a unique name.");
    }

    std::vector<StemInput> plan;
    plan.reserve(standalone.entries.size() + pairs.entries.size());
    // The checks above leave one path per standalone key and one per pair side, and no key in both
    // tables.
    for (auto& [key, paths] : standalone.entries) plan.emplace_back(split_extension(base_name(paths[0])).first, paths);
    for (auto& [key, e] : pairs.entries) plan.emplace_back(e.display_name, std::vector<std::string>{e.left[0], e.right[0]});

    std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keyed;
    keyed.reserve(plan.size());
    // Stem order can differ from the file name order used so far: "a-b.wav" sorts before "a.wav"
    // because "-" precedes ".", but the stem "a" sorts before "a-b". load_stem_inputs adds its
    // taps in the order made here.
    for (std::size_t i = 0; i < plan.size(); ++i)
        keyed.push_back({{_normalized_stem_name(plan[i].name()), nfc(plan[i].name())}, i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StemInput> sorted;
    sorted.reserve(plan.size());
    for (auto& k : keyed) sorted.push_back(plan[k.second]);
    return sorted;
}

}  // namespace varnel
