/*
 * Fills in whichever of the mix, taps and output paths the caller left unset, then prints them
 * relative to the project folder. Taps are settled before the output folder, whose default is
 * derived from them. Both searches probe fixed sub-folders through one listing helper, and a
 * folder counts only if that helper finds audio-named entries in it. Values already set skip the
 * search, and a failed search ends in a Refusal before anything is printed.
 */
#include "inputs/project.h"

#include <algorithm>
#include <iostream>

#include "core/errors.h"
#include "inputs/naming.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace varnel {

namespace {

bool has_audio_ending(const std::string& name) {
    std::string lower = unicode_lower(name);
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the ending.
    for (std::string_view ext : AUDIO)
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    return false;
}

// The folder part of a path: up to and including its last "/", with trailing
// "/" removed unless that is all there is; empty without a "/".
std::string parent_text(const std::string& path) {
    std::size_t pos = path.rfind('/');
    if (pos == std::string::npos) return "";
    std::string head = path.substr(0, pos + 1);
    // For "/taps" the head is "/", which must stay whole, as stripping it would turn the root into
    // an empty path. "/a/taps" goes on to lose its slash and gives "/a".
    if (head.find_first_not_of('/') == std::string::npos) return head;
    while (!head.empty() && head.back() == '/') head.pop_back();
    return head;
}

}  // namespace

std::vector<std::string> audio_in(const std::string& d) {
    // A missing folder yields an empty list, not an error, so resolve() can probe candidates that
    // may not exist.
    if (!is_directory(d)) return {};
    std::vector<std::string> paths;
    for (auto& entry : list_directory(d)) {
        if (is_hidden_name(entry.name) || !has_audio_ending(entry.name)) continue;
        paths.push_back(path_join(d, entry.name));
    }
    std::sort(paths.begin(), paths.end(), code_point_less);
    return paths;
}

void resolve(Args& args) {
    const std::string project = absolute_path(args.project);

    // This mode returns before the searches and the summary. An empty taps or out counts as unset
    // here, whereas the code below tests only for absence.
    if (args.suggest_excerpt > 0) {
        if (!args.mix) throw Refusal("--suggest-excerpt needs --mix");
        if (!args.taps || args.taps->empty()) args.taps = project;
        if (!args.out || args.out->empty()) args.out = project;
        return;
    }

    if (!args.taps) {
        for (std::string_view entry : TAP_FOLDER_CANDIDATES) {
            std::string candidate = path_join(project, std::string(entry));
            if (!audio_in(candidate).empty()) {
                args.taps = candidate;
                break;
            }
        }
        if (!args.taps) throw Refusal("Could not find a taps folder. Pass --taps.");
    }

    if (!args.mix) {
        for (std::string_view entry : MIX_FOLDER_CANDIDATES) {
            std::vector<std::string> found = audio_in(path_join(project, std::string(entry)));
            if (found.empty()) continue;
            // The first folder with audio decides: several files there are refused, and later
            // candidates are not tried.
            if (found.size() > 1) {
                std::string message = "More than one file in " + std::string(entry) + ":";
                for (auto& path : found) message += "\n  " + base_name(path);
                message += "\nLeave one, or pass --mix.";
                throw Refusal(message);
            }
            args.mix = found[0];
            break;
        }
        if (!args.mix) throw Refusal("Could not find the mix. Pass --mix.");
    }

    // Taps at "/p/media/stems+mix/taps" give "/p/media/stems+mix/out", beside the taps and not
    // directly under the project.
    if (!args.out) args.out = path_join(parent_text(*args.taps), "out");

    // Each line is built whole before it is written, so a path that cannot be
    // made relative leaves no part of its line on standard output.
    std::string mix_line = "mix   " + relative_path(*args.mix, project) + '\n';
    std::cout << mix_line;
    std::string taps_text = relative_path(*args.taps, project);
    // Counted before the line is written because listing the folder can throw.
    std::size_t count = audio_in(*args.taps).size();
    std::cout << "taps  " << taps_text << "  (" << count << " files)" << '\n';
    std::string out_line = "out   " + relative_path(*args.out, project) + "\n\n";
    std::cout << out_line;
}

}  // namespace varnel
