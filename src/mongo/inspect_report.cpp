#include "mongo/inspect_report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mongo/digest_query_id.h"
#include "mongo/op_event.h"

namespace qv::mongo {

namespace {

std::string timeText(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = std::chrono::sys_seconds(std::chrono::seconds(us / 1000000));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", secs, us % 1000000);
}

std::int64_t micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::string EventJSONLine(const QueryEvent& evt) {
  nlohmann::ordered_json j;
  j["time"] = timeText(evt.Timestamp());
  j["origin"] = evt.Origin();
  j["user"] = evt.User();
  j["database"] = evt.Database();
  auto* m = dynamic_cast<const MongoQueryEvent*>(&evt);
  j["collection"] = m ? m->collection : std::string();
  j["action"] = evt.Action();
  j["verb"] = evt.Verb();
  j["query_id"] = FormatQueryId(evt.QueryID());
  j["digest"] = evt.Digest();
  j["duration_us"] = micros(evt.Duration());
  j["error"] = evt.Error();
  j["warnings"] = evt.Warnings();
  auto tags = nlohmann::ordered_json::array();
  for (const auto& t : evt.Tags()) tags.push_back({{"name", t.Name}, {"value", t.Value}});
  j["tags"] = std::move(tags);
  j["text"] = evt.Text();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void DigestSummary::Add(const QueryEvent& evt) {
  ++events_;
  Row& r = rows_[evt.QueryID()];
  if (r.digest.empty()) r.digest = evt.Digest();
  if (!evt.Error().empty()) ++r.errors;
  r.total += evt.Duration();
  r.durations.push_back(evt.Duration());
}

std::string DigestSummary::Table() {
  struct Line {
    std::uint64_t id;
    const Row* row;
    std::chrono::nanoseconds p99;
  };
  std::vector<Line> lines;
  for (auto& [id, row] : rows_) {
    auto& d = row.durations;
    // Nearest rank: the smallest duration with at least 99% of the others at or below it.
    std::size_t rank = (d.size() * 99 + 99) / 100;
    std::nth_element(d.begin(), d.begin() + (rank - 1), d.end());
    lines.push_back({id, &row, d[rank - 1]});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.row->total != b.row->total) return a.row->total > b.row->total;
    return a.id < b.id;
  });
  std::string out = fmt::format("{:<16}  {:>8}  {:>12}  {:>10}  {:>6}  {}\n", "query_id", "count",
                                "total_us", "p99_us", "errors", "digest");
  for (const auto& l : lines) {
    out += fmt::format("{:<16}  {:>8}  {:>12}  {:>10}  {:>6}  {}\n", FormatQueryId(l.id),
                       l.row->durations.size(), micros(l.row->total), micros(l.p99), l.row->errors,
                       l.row->digest);
  }
  return out;
}

}  // namespace qv::mongo
