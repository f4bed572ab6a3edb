// The number and text forms the report's renderers share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/report.h"

namespace qv::report {

std::int64_t Micros(std::chrono::nanoseconds d);
// Milliseconds with as many decimals as fit in about seven characters: "0.412",
// "12.35", "1234.5", "123457".
std::string Millis(std::chrono::nanoseconds d);
// A share of 0..1 as a percentage with one decimal: "12.3".
std::string Percent(double share);
// At most `width` characters (code points) of `text`, the last one "…" when it was cut.
std::string Cut(std::string_view text, std::size_t width);
// The span of a capture in seconds, 0 without packets.
double SpanSeconds(const Summary& s);
// "11000:2 59:1": the most frequent error codes with their counts.
std::string ErrorCodesText(const Row& r);
// The name of a report's key column: "query_id", "namespace", "user" or "client".
std::string_view KeyColumn(GroupBy g);

}  // namespace qv::report
