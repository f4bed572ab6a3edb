// The report's rows as CSV: a header, then one row per group. Numbers are plain
// (durations in microseconds, shares as fractions of 1), texts quoted when they need it.
#pragma once

#include <string>
#include <string_view>

#include "report/report.h"

namespace qv::report {

std::string RenderCsv(const Report& r);
// A CSV field: quoted, with doubled quotes, when it holds a comma, quote or line break.
std::string CsvField(std::string_view text);

}  // namespace qv::report
