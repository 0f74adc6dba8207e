// Splitting printed text into its lines.
#pragma once

#include <string>
#include <vector>

namespace varnel::testing {

// The lines of `text` without their line ends; a last line without one counts,
// nothing follows a final line end.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace varnel::testing
