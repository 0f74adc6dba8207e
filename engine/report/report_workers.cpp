#include "report/report_workers.h"

#include <algorithm>
#include <cstdint>

#include "c14/resources.h"

namespace varnel {

namespace {

// The most worker threads the report takes, however many CPUs there are.
constexpr int64_t kMaxReportWorkers = 16;

}  // namespace

int report_worker_count() {
    return static_cast<int>(std::clamp<int64_t>(probe_logical_cpus(), 1, kMaxReportWorkers));
}

int resolve_report_workers(int workers) { return workers > 0 ? workers : report_worker_count(); }

}  // namespace varnel
