/*
 * Turns durations, shares and texts into the short forms that renderers print; apart from their
 * arguments the functions depend on no state.
 */
#include "report/units.h"

#include <fmt/format.h>

namespace qv::report {

// Drops the fraction instead of rounding: 1999 ns gives 1.
std::int64_t Micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::string Millis(std::chrono::nanoseconds d) {
  const double ms = static_cast<double>(d.count()) / 1e6;
  // The limits are tested before rounding, so 9.9996 ms still takes three decimals and prints as
  // "10.000".
  if (ms < 10) return fmt::format("{:.3f}", ms);
  if (ms < 100) return fmt::format("{:.2f}", ms);
  if (ms < 10000) return fmt::format("{:.1f}", ms);
  return fmt::format("{:.0f}", ms);
}

std::string Percent(double share) {
  return fmt::format("{:.1f}", share * 100);
}

std::string Cut(std::string_view text, std::size_t width) {
  // Counts code points: a continuation byte (10xxxxxx) adds no column.
  std::size_t columns = 0;
  std::size_t keep = 0;  // bytes of the first width-1 code points
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Remembers where the last allowed character starts, since the ellipsis takes its place: eight
    // ASCII letters cut to width 5 give keep = 4, four letters and "…".
    if (columns == width - 1 || width == 0) keep = i;
    ++columns;
  }
  // Only now is the full length known; a text that fits exactly is returned whole.
  if (columns <= width) return std::string(text);
  if (width == 0) return {};
  return std::string(text.substr(0, keep)) + "…";
}

double SpanSeconds(const Summary& s) {
  if (!s.FirstPacket || !s.LastPacket) return 0;
  const std::chrono::duration<double> span = *s.LastPacket - *s.FirstPacket;
  return span.count();
}

std::string ErrorCodesText(const Row& r) {
  std::string out;
  for (const auto& e : r.TopErrors) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{}", e.Code, e.Count);
  }
  return out;
}

std::string_view KeyColumn(GroupBy g) {
  return g == GroupBy::Digest ? "query_id" : GroupByName(g);
}

}  // namespace qv::report
