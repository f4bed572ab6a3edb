// The report as one self-contained HTML page: the summary, inline SVG charts (queries per
// second, latency over time of the busiest groups, errors over time, a latency histogram
// per busy group) and the table of groups, sortable by a click on a column heading. It
// loads nothing: no scripts, fonts or styles from elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "report/report.h"

namespace qv::report {

std::string RenderHtml(const Report& r);
// Text safe inside an HTML element or a quoted attribute.
std::string HtmlEscape(std::string_view text);

}  // namespace qv::report
