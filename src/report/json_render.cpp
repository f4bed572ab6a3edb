/*
 * Maps a report onto one JSON object and prints it: summary, settings and timeline first, then an
 * array with one object per row. The overall and the per-row series go through the same helper, so
 * both have the same shape. The ordered JSON type keeps keys in the order in which they are added
 * here.
 */
#include "report/json_render.h"

#include "mongo/inspect_report.h"
#include "report/units.h"

namespace qv::report {

namespace {

using Json = nlohmann::ordered_json;

// An absent time becomes null, so the key is present either way.
Json timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? Json(mongo::EventTimeText(*t)) : Json(nullptr);
}

Json seriesJson(const TimeSeries& series) {
  // Four parallel arrays: index i is the same time slot in each.
  Json count = Json::array(), errors = Json::array(), mean = Json::array(), max = Json::array();
  for (const auto& b : series) {
    count.push_back(b.Count);
    errors.push_back(b.Errors);
    // An empty slot gets the mean 0 instead of a division by zero; its count of 0 tells it from a
    // very fast one.
    mean.push_back(b.Count ? Micros(b.Total) / static_cast<std::int64_t>(b.Count) : 0);
    max.push_back(Micros(b.Max));
  }
  return Json{{"count", count}, {"errors", errors}, {"mean_us", mean}, {"max_us", max}};
}

}  // namespace

Json ReportJson(const Report& r) {
  const Summary& s = r.Totals;
  Json j;
  j["summary"] = Json{{"first_packet", timeOrNull(s.FirstPacket)},
                      {"last_packet", timeOrNull(s.LastPacket)},
                      {"span_s", SpanSeconds(s)},
                      {"packets", s.Packets},
                      {"connections", s.Connections},
                      {"queries", s.Queries},
                      {"queries_per_second", s.QueriesPerSecond},
                      {"errors", s.Errors},
                      {"slow", s.Slow},
                      {"slow_threshold_us", Micros(s.SlowThreshold)},
                      {"total_time_us", Micros(s.TotalTime)},
                      {"digests", s.Digests},
                      {"databases", s.Databases},
                      {"users", s.Users}};
  j["group_by"] = GroupByName(r.Groups);
  j["sort"] = SortKeyName(r.Sort);
  j["groups"] = r.GroupCount;
  // Needed to read the histograms of the rows: bucket i counts durations up to and including bound
  // i, and those above the last bound go into one further bucket.
  j["histogram_bounds_us"] = kHistogramBoundsUs;
  j["timeline"] = Json{{"origin", mongo::EventTimeText(r.GridOrigin)},
                       {"bucket_us", Micros(r.GridWidth)},
                       {"all", seriesJson(r.Overall)}};
  Json rows = Json::array();
  for (const auto& row : r.Rows) {
    Json e;
    e[std::string(KeyColumn(r.Groups))] = row.Key;
    if (r.Groups == GroupBy::Digest) e["digest"] = row.Example;
    e["count"] = row.Count;
    e["count_share"] = row.CountShare;
    e["total_us"] = Micros(row.Total);
    e["time_share"] = row.TimeShare;
    e["mean_us"] = Micros(row.Mean);
    e["p50_us"] = Micros(row.P50);
    e["p95_us"] = Micros(row.P95);
    e["p99_us"] = Micros(row.P99);
    e["max_us"] = Micros(row.Max);
    e["errors"] = row.Errors;
    Json codes = Json::array();
    for (const auto& c : row.TopErrors) codes.push_back({{"code", c.Code}, {"count", c.Count}});
    e["top_errors"] = std::move(codes);
    e["slow"] = row.Slow;
    e["histogram"] = row.Latency;
    // Rows beyond the charted ones carry no series, and the key is then left out.
    if (!row.Series.empty()) e["series"] = seriesJson(row.Series);
    rows.push_back(std::move(e));
  }
  j["rows"] = std::move(rows);
  return j;
}

std::string RenderJson(const Report& r) {
  // Compact, on one line. Bytes that are not valid UTF-8 are replaced, where the default handler
  // would throw.
  return ReportJson(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv::report
