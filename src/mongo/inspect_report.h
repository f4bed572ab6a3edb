// How qv-inspect shows decoded query events: one JSON line per event, or a per-digest
// summary sorted by total time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mongo/query_event.h"

namespace qv::mongo {

// One event as a JSON object on one line (no newline). Invalid UTF-8 in texts is
// replaced so that a line is always valid JSON.
std::string EventJSONLine(const QueryEvent& evt);

// Per-digest totals for the summary table.
class DigestSummary {
 public:
  void Add(const QueryEvent& evt);
  // The table: a header line, then one line per query id by descending total time. It
  // reorders each row's durations to find their 99th percentile in place.
  std::string Table();
  std::uint64_t Events() const { return events_; }

 private:
  struct Row {
    std::string digest;
    std::uint64_t errors = 0;
    std::chrono::nanoseconds total{0};
    std::vector<std::chrono::nanoseconds> durations;  // every one, for an exact percentile
  };
  std::map<std::uint64_t, Row> rows_;
  std::uint64_t events_ = 0;
};

}  // namespace qv::mongo
