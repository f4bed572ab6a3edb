// Durations as text: "1h30m", "1.5s", "300ms" in, "1h0m0s", "5s", "1.5ms" out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// Reads an optionally signed sequence of decimal numbers, each with an optional
// fraction and a unit suffix ("ns", "us", "µs", "μs", "ms", "s", "m", "h"); "0" alone
// needs no unit. Refuses anything else, and totals beyond the 64-bit nanosecond range.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Hours, minutes and seconds ("1h0m0s", "2m5.5s", "5s"); below one second the largest
// fitting small unit ("1.5ms", "10µs", "3ns"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv
