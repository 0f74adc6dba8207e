/*
 * Finds the first output path that names the same file as an input, by looking up the device and
 * inode of all inputs once with stat and lstat, then comparing the outputs against them in order
 * until one matches.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace varnel {

namespace {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    // Two failed lookups both hold device 0 and inode 0, so the known flags keep them from
    // matching; an unknown identity does not even equal itself.
    bool operator==(const Identity& o) const { return known && o.known && device == o.device && inode == o.inode; }
};

// The file a path leads to (links followed) and the entry it names itself.
struct Identities {
    Identity followed, entry;
    bool any() const { return followed.known || entry.known; }
    bool shares(const Identities& o) const { return followed == o.followed || entry == o.entry; }
};

Identities identities(const std::string& path) {
    Identities ids;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) ids.followed = {st.st_dev, st.st_ino, true};
    // A dangling link fails stat but passes lstat, so it can still match through its entry.
    if (::lstat(path.c_str(), &st) == 0) ids.entry = {st.st_dev, st.st_ino, true};
    return ids;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> first_shared_file(const std::vector<std::string>& outputs,
                                                                     const std::vector<std::string>& inputs) {
    std::vector<Identities> input_ids;
    input_ids.reserve(inputs.size());
    for (const auto& input : inputs) input_ids.push_back(identities(input));
    for (const auto& output : outputs) {
        const Identities out = identities(output);
        if (!out.any()) continue;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (out.shares(input_ids[i])) return std::pair{output, inputs[i]};
    }
    return std::nullopt;
}

}  // namespace varnel
