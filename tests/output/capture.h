// Captures what a block writes to standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace varnel::testing {

// Swaps the buffer behind std::cout, so printf output is not caught. The old buffer returns on
// both paths, because out dies with the call.
template <class F>
std::string captured_stdout(F&& body) {
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    try {
        body();
    } catch (...) {
        std::cout.rdbuf(old);
        throw;
    }
    std::cout.rdbuf(old);
    return out.str();
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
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
