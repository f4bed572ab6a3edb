/*
 * Reduces a client origin to a metric-name component in stages: trim, unquote, cut off the port,
 * scrub.
 */
#include "output/origin_tag.h"

#include "output/telemetry.h"

namespace qv {

namespace {
bool isQuote(char c) {
  return c == '"' || c == '\'' || c == '`';
}
}  // namespace

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string ScrubOriginTag(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // The size test keeps a lone quote character from being taken as its own pair.
  while (s.size() >= 2 && isQuote(s.front()) && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  if (!s.empty() && s.front() == '[') {
    // An unclosed '[' leaves the text whole, colons included, so "[fe80::1" also gives "fe80_1".
    if (auto close = s.find(']'); close != std::string_view::npos) s = s.substr(1, close - 1);
  } else if (auto colon = s.find(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  return ScrubMetricNameComponent(s);
}

}  // namespace qv
