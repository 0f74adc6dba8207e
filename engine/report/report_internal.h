// The piece of the report that only its tests call on its own: one line of
// the printed report.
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
