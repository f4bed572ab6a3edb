// How qv-inspect shows one decoded query event: a JSON object on one line.
#pragma once

#include <chrono>
#include <string>

#include "mongo/query_event.h"

namespace qv::mongo {

// One event as a JSON object on one line (no newline). Invalid UTF-8 in texts is
// replaced so that a line is always valid JSON.
std::string EventJSONLine(const QueryEvent& evt);

// A time as RFC 3339 in UTC with microseconds: "2026-12-15T12:22:01.791063Z".
std::string EventTimeText(std::chrono::system_clock::time_point t);

}  // namespace qv::mongo
