/*
 * Writes the report's rows as CSV text, passing the free texts of a row through one quoting
 * function so that separators inside them cannot shift the columns.
 */
#include "report/csv_render.h"

#include <fmt/format.h>

#include "report/units.h"

namespace qv::report {

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string RenderCsv(const Report& r) {
  const bool digest = r.Groups == GroupBy::Digest;
  std::string out = fmt::format(
      "{},count,count_share,total_us,time_share,mean_us,p50_us,p95_us,p99_us,max_us,errors,"
      "top_errors,slow{}\r\n",
      KeyColumn(r.Groups), digest ? ",digest" : "");
  for (const auto& row : r.Rows) {
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{}", CsvField(row.Key), row.Count,
                       row.CountShare, Micros(row.Total), row.TimeShare, Micros(row.Mean),
                       Micros(row.P50), Micros(row.P95), Micros(row.P99), Micros(row.Max),
                       row.Errors, CsvField(ErrorCodesText(row)), row.Slow);
    // The header adds its digest column under the same condition, which keeps both at the same
    // number of fields.
    if (digest) out += ',' + CsvField(row.Example);
    out += "\r\n";
  }
  return out;
}

}  // namespace qv::report
