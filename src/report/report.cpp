/*
 * Translates grouping and sort enums to and from their option texts through two constant tables
 * that serve both directions, so a name and its parser cannot drift apart.
 */
#include "report/report.h"

namespace qv::report {

namespace {
// The views point at string literals, so a name handed out by GroupByName stays valid for the
// whole run.
constexpr std::array<std::pair<std::string_view, GroupBy>, 4> kGroupNames = {{
    {"digest", GroupBy::Digest},
    {"namespace", GroupBy::Namespace},
    {"user", GroupBy::User},
    {"client", GroupBy::Client},
}};
constexpr std::array<std::pair<std::string_view, SortKey>, 4> kSortNames = {{
    {"total", SortKey::Total},
    {"count", SortKey::Count},
    {"p99", SortKey::P99},
    {"errors", SortKey::Errors},
}};

// Compares the exact text, case included: "p99" is found, "P99" yields nothing.
template <typename T, std::size_t N>
std::optional<T> byName(const std::array<std::pair<std::string_view, T>, N>& names,
                        std::string_view text) {
  for (const auto& [name, value] : names)
    if (name == text) return value;
  return std::nullopt;
}

template <typename T, std::size_t N>
std::string_view nameOf(const std::array<std::pair<std::string_view, T>, N>& names, T value) {
  for (const auto& [name, v] : names)
    if (v == value) return name;
  // A value outside the table gets the first entry's name, "digest" or "total".
  return names[0].first;
}
}  // namespace

std::optional<GroupBy> ParseGroupBy(std::string_view text) {
  return byName(kGroupNames, text);
}
std::string_view GroupByName(GroupBy g) {
  return nameOf(kGroupNames, g);
}
std::optional<SortKey> ParseSortKey(std::string_view text) {
  return byName(kSortNames, text);
}
std::string_view SortKeyName(SortKey k) {
  return nameOf(kSortNames, k);
}

}  // namespace qv::report
