// Captures what a block writes to standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "support/text_lines.h"

namespace varnel::testing {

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

}  // namespace varnel::testing
