// A query report as plain data: the summary of a capture and one row per group of
// queries (digest, namespace, user or client), with the figures every renderer prints.
// Durations are kept as nanoseconds; renderers choose their unit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/time_grid.h"

namespace qv::report {

enum class GroupBy { Digest, Namespace, User, Client };
enum class SortKey { Total, Count, P99, Errors };

// "digest", "namespace", "user", "client"; nothing for another text.
std::optional<GroupBy> ParseGroupBy(std::string_view text);
std::string_view GroupByName(GroupBy g);
// "total", "count", "p99", "errors"; nothing for another text.
std::optional<SortKey> ParseSortKey(std::string_view text);
std::string_view SortKeyName(SortKey k);

// Upper bounds of the latency histogram's buckets in microseconds (1-2-5 steps from
// 10 µs to 100 s); a last bucket holds everything slower.
inline constexpr std::array<std::int64_t, 22> kHistogramBoundsUs = {
    10,        20,        50,         100,        200,        500,        1'000,   2'000,
    5'000,     10'000,    20'000,     50'000,     100'000,    200'000,    500'000, 1'000'000,
    2'000'000, 5'000'000, 10'000'000, 20'000'000, 50'000'000, 100'000'000};
using Histogram = std::array<std::uint64_t, kHistogramBoundsUs.size() + 1>;

struct ErrorCount {
  std::string Code;
  std::uint64_t Count = 0;
};

struct Summary {
  // The first and last packet of the monitored traffic; unset without packets.
  std::optional<std::chrono::system_clock::time_point> FirstPacket;
  std::optional<std::chrono::system_clock::time_point> LastPacket;
  std::uint64_t Packets = 0;
  std::uint64_t Connections = 0;
  std::uint64_t Queries = 0;
  double QueriesPerSecond = 0;  // over the packet span; 0 when the span is empty
  std::uint64_t Errors = 0;
  std::uint64_t Slow = 0;
  std::chrono::nanoseconds SlowThreshold{0};
  std::chrono::nanoseconds TotalTime{0};
  std::uint64_t Digests = 0;
  std::uint64_t Databases = 0;
  std::uint64_t Users = 0;
};

struct Row {
  std::string Key;      // the group: query id, namespace, user or client address
  std::string Example;  // for a digest, its text; else empty
  std::uint64_t Count = 0;
  double CountShare = 0;  // of all queries, 0..1
  std::chrono::nanoseconds Total{0};
  double TimeShare = 0;  // of all query time, 0..1
  std::chrono::nanoseconds Mean{0}, P50{0}, P95{0}, P99{0}, Max{0};
  std::uint64_t Errors = 0;
  std::vector<ErrorCount> TopErrors;  // most frequent first, at most three
  std::uint64_t Slow = 0;
  Histogram Latency{};
  TimeSeries Series;  // on the report's grid
};

struct Report {
  Summary Totals;
  GroupBy Groups = GroupBy::Digest;
  SortKey Sort = SortKey::Total;
  std::uint64_t GroupCount = 0;  // before --top cut the rows
  std::vector<Row> Rows;
  std::chrono::system_clock::time_point GridOrigin{};
  std::chrono::nanoseconds GridWidth{0};
  TimeSeries Overall;  // every query on the grid
};

}  // namespace qv::report
