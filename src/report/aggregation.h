// Builds a query report from query events. Memory grows with the number of groups and
// distinct databases, users and digests, never with the number of queries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "mongo/query_event.h"
#include "report/group_stats.h"
#include "report/report.h"
#include "report/time_grid.h"

namespace qv::report {

// What the capture side knows beyond the queries.
struct CaptureFacts {
  std::optional<std::chrono::system_clock::time_point> FirstPacket;
  std::optional<std::chrono::system_clock::time_point> LastPacket;
  std::uint64_t Packets = 0;
  std::uint64_t Connections = 0;
};

class Aggregation {
 public:
  // Rows whose time series a report carries (for the charts of the busiest groups).
  static constexpr std::size_t kChartedRows = 5;

  // A query is slow when it took longer than `slowThreshold` (a long poll by design
  // never is).
  Aggregation(GroupBy groups, std::chrono::nanoseconds slowThreshold);

  void Add(const QueryEvent& evt);
  std::uint64_t Queries() const { return queries_; }

  // The report so far, rows sorted by `sort` (largest first, then by key) and cut to
  // the first `top` (0: every row). Adding may go on afterwards.
  Report Build(const CaptureFacts& facts, SortKey sort, std::size_t top);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The group key of an event, written into key_.
  void fillKey(const QueryEvent& evt);
  std::size_t bucketOf(std::chrono::system_clock::time_point t);

  GroupBy groupBy_;
  std::chrono::nanoseconds slowThreshold_;
  std::unordered_map<std::string, GroupStats, StringHash, std::equal_to<>> groups_;
  std::unordered_set<std::uint64_t> digests_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> databases_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> users_;
  std::uint64_t queries_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t slow_ = 0;
  std::chrono::nanoseconds total_{0};
  TimeGrid grid_;
  TimeSeries overall_;
  std::string key_;  // reused for every lookup
};

// The address of a client origin without its port: "10.0.0.1:5000" -> "10.0.0.1",
// "[::1]:5000" -> "[::1]".
std::string_view ClientAddress(std::string_view origin);

}  // namespace qv::report
