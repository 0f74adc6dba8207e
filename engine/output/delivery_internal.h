// The delivery's plan, apart for tests: where the contamination report runs
// and how many threads write stems at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/delivery.h"

namespace varnel {

// Where the contamination report is worked out.
enum class ReportPlacement {
    None,           // no report asked for
    Beside,         // while the stems are delivered and read back
    AfterDelivery,  // once the stems are delivered, before they are read back
    AfterReadBack,  // once they are read back and the mix is let go
};

// The delivery's one choice: where the report goes, how many threads write
// stems at once, and the bytes the report may hold (after the read-back, what
// is left once the mix is let go, measured then).
struct DeliveryPlan {
    ReportPlacement report = ReportPlacement::None;
    std::size_t writers = 1;
    int64_t report_memory = 0;
};

// The report goes beside the delivery when the memory left by the run's
// estimate holds its least need and the stems its writers hold at once; the
// report's own plan comes first, the writers take what it leaves. Otherwise
// the writers take that memory, and the report follows the read-back when the
// mix may be let go (its null residual is not written), else the delivery.
// Reads the CPU and resident-memory probes.
//
// Failures: ValueError when the report is asked for without band masks;
// otherwise only bad_alloc (the report's sizes are worked out in vectors).
DeliveryPlan plan_delivery(const Args& args, const DeliveryInputs& in, bool mix_can_go);

}  // namespace varnel
