/*
 * Renders a report as plain text in one pass: the summary block, a header line, the rows, and a
 * closing note when some groups were cut. The key column is sized first from the header and all
 * the keys, because every line must share that width. Header and rows then go through the same
 * lambda, which keeps their columns aligned. What remains of the table width goes to the example
 * text.
 */
#include "report/table_render.h"

#include <fmt/format.h>

#include <algorithm>

#include "mongo/inspect_report.h"
#include "report/units.h"

namespace qv::report {

namespace {

// The figures after the key column take 83 columns; the key gets the rest, and longer
// namespaces, users and clients are cut.
constexpr std::size_t kFiguresWidth = 83;
// 120 - 83 = 37 columns. Each figure's width plus its leading space adds up to the 83, so a
// changed width in the row format must be changed in kFiguresWidth too.
constexpr std::size_t kMaxKeyWidth = kTableWidth - kFiguresWidth;

std::string summaryText(const Summary& s) {
  std::string out;
  if (s.FirstPacket && s.LastPacket) {
    out += fmt::format("Capture      {} .. {} ({:.3f} s)\n", mongo::EventTimeText(*s.FirstPacket),
                       mongo::EventTimeText(*s.LastPacket), SpanSeconds(s));
  } else {
    out += "Capture      no packets\n";
  }
  // Labels take 13 columns and values 14, so the second label starts at the same column on each of
  // these lines.
  out += fmt::format("{:<13}{:<14}{:<13}{}\n", "Packets", s.Packets, "Connections", s.Connections);
  out += fmt::format("{:<13}{:<14}{:<13}{:.1f}\n", "Queries", s.Queries, "Queries/s",
                     s.QueriesPerSecond);
  out += fmt::format("{:<13}{:<14}{:<13}{} (over {} ms)\n", "Errors", s.Errors, "Slow", s.Slow,
                     Millis(s.SlowThreshold));
  out += fmt::format("{:<13}{:<14}{:<13}{:<14}{:<13}{}\n", "Digests", s.Digests, "Databases",
                     s.Databases, "Users", s.Users);
  out += fmt::format("{:<13}{} ms\n", "Query time", Millis(s.TotalTime));
  return out;
}

}  // namespace

std::string RenderTable(const Report& r) {
  std::string out = summaryText(r.Totals);
  out += '\n';
  std::size_t keyWidth = KeyColumn(r.Groups).size();
  for (const auto& row : r.Rows) keyWidth = std::max(keyWidth, row.Key.size());
  keyWidth = std::min(keyWidth, kMaxKeyWidth);
  const bool digest = r.Groups == GroupBy::Digest;

  // The figure parameters are generic because the header passes texts where the rows pass numbers;
  // the explicit ">" aligns both to the right.
  auto line = [&](std::string_view key, auto count, auto qshare, auto total, auto tshare, auto mean,
                  auto p50, auto p95, auto p99, auto max, auto errors, auto slow,
                  std::string_view tail) {
    std::string l = fmt::format(
        "{:<{}} {:>7} {:>5} {:>9} {:>5} {:>7} {:>7} {:>7} {:>7} {:>7} "
        "{:>6} {:>5}",
        Cut(key, keyWidth), keyWidth, count, qshare, total, tshare, mean, p50, p95, p99, max,
        errors, slow);
    // The tail gets what the line leaves: after a 16-column key the line is 99 wide, so 120 - 99 -
    // 1 = 20 columns. With a 37-column key nothing is left and the tail is dropped.
    if (!tail.empty() && l.size() + 1 < kTableWidth)
      l += ' ' + Cut(tail, kTableWidth - l.size() - 1);
    out += l;
    out += '\n';
  };
  line(KeyColumn(r.Groups), "count", "qry%", "total_ms", "time%", "mean_ms", "p50_ms", "p95_ms",
       "p99_ms", "max_ms", "errors", "slow", digest ? "digest" : "");
  for (const auto& row : r.Rows) {
    line(row.Key, row.Count, Percent(row.CountShare), Millis(row.Total), Percent(row.TimeShare),
         Millis(row.Mean), Millis(row.P50), Millis(row.P95), Millis(row.P99), Millis(row.Max),
         row.Errors, row.Slow, row.Example);
    // The empty text padded to keyWidth indents the codes past the key column.
    if (!row.TopErrors.empty())
      out += Cut(fmt::format("{:<{}} error codes: {}", "", keyWidth, ErrorCodesText(row)),
                 kTableWidth) +
             '\n';
  }
  if (r.Rows.size() < r.GroupCount)
    out += fmt::format("({} of {} {} groups shown)\n", r.Rows.size(), r.GroupCount,
                       GroupByName(r.Groups));
  return out;
}

}  // namespace qv::report
