// Placeholder entry points until the command lines are built.
#include "core/args.h"
#include "driver/entry.h"
#include "driver/run.h"

namespace varnel {

void main(Argv argv) {
    Args args;
    run(args);
}

void shipping_main(Argv argv) { main(std::move(argv)); }

}  // namespace varnel
