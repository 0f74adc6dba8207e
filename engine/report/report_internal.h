// The piece of the report that only its tests call on its own: one line of
// the printed report.
//
// Failures: report_line() throws bad_alloc when the line's memory cannot be
// had, and nothing else (a name that is not valid UTF-8 is measured as
// platform/format.h decodes it).
#pragma once

#include <optional>
#include <string>

#include "report/report.h"

namespace varnel {

// One report line: name, level of the leak relative to the stem, the
// resembling tap with its coefficient, and the warning mark above -20 dB.
std::string report_line(const std::string& name, double relative, const std::optional<std::string>& resembling,
                        double best);

}  // namespace varnel
