// Whether paths name the same file, by device and inode, so that different
// spellings, links and hard links of one file are recognised.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnel {

// The first pair (output, input), in the order of `outputs` and then of
// `inputs`, where the output path names the same file as the input path:
// either with links followed, or as the same entry itself (a link at both).
// Paths that do not exist, or cannot be examined, match nothing.
std::optional<std::pair<std::string, std::string>> first_shared_file(const std::vector<std::string>& outputs,
                                                                     const std::vector<std::string>& inputs);

}  // namespace varnel
