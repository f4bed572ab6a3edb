// The report as text for a terminal: the summary, then one aligned line per group, no
// wider than 120 columns (a digest is cut with an ellipsis to fit).
#pragma once

#include <string>

#include "report/report.h"

namespace qv::report {

inline constexpr std::size_t kTableWidth = 120;

std::string RenderTable(const Report& r);

}  // namespace qv::report
