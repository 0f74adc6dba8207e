/*
 * Writes the closing text of a refused or misused run to standard error, usage before the message.
 */
#include "core/errors.h"

#include <iostream>

namespace varnel {

void Refusal::report() const { std::cerr << message_ << '\n'; }

// The usage text may come with or without its own line end; a newline is added only when it lacks
// one, so the error always starts on a fresh line and an empty usage leaves no blank line.
void CommandLineError::report() const {
    std::cerr << usage_;
    if (!usage_.empty() && usage_.back() != '\n') std::cerr << '\n';
    std::cerr << prog_ << ": error: " << message_ << '\n';
}

}  // namespace varnel
