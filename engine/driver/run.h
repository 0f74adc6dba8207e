// The order of a run after the command line has been validated.
#pragma once

#include "core/args.h"

namespace varnel {

// Walks a processing run or an excerpt suggestion for validated settings.
void run(Args& args);

}  // namespace varnel
