// How many worker threads the report's leak work uses. The count comes from
// the machine alone: the memory the work may take is planned separately
// (report/leak_plan.h), and the values worked out do not depend on the count.
#pragma once

namespace varnel {

// The logical CPUs, at least 1 and at most 16. A report working in the
// background runs one more thread beside them, the one that drives the work.
int report_worker_count();

// `workers` when positive, else report_worker_count().
int resolve_report_workers(int workers);

// The name prefix of the report's worker threads.
inline constexpr const char* kReportThreadPrefix = "varnel-report";

}  // namespace varnel
