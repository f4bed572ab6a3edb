// The whole report as one JSON document: the summary, the groups with their figures and
// latency histograms, the time series of the busiest groups and of every query.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "report/report.h"

namespace qv::report {

nlohmann::ordered_json ReportJson(const Report& r);
// The document on one line (no newline). Invalid UTF-8 in texts is replaced.
std::string RenderJson(const Report& r);

}  // namespace qv::report
