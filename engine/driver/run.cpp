#include "driver/run.h"

#include "core/errors.h"

namespace varnel {

void run(Args& args) {
    if (args.suggest_excerpt > 0) throw Refusal("excerpt suggestion is not built yet");
    throw Refusal("processing is not built yet");
}

}  // namespace varnel
