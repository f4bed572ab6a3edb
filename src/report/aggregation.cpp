/*
 * Turns query events into running totals, sets of distinct values and per-group figures, and makes
 * a sorted report from them on request. Each event updates the totals, then finds its slot on a
 * time grid shared by the overall series and the groups' series, and last goes to the group its
 * key names. When the grid widens, those series are folded with it, so a slot number means the
 * same time in all of them. Building a report does not reset this state.
 */
#include "report/aggregation.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "mongo/op_event.h"

namespace qv::report {

namespace {
template <typename Set>
void remember(Set& set, const std::string& value) {
  if (set.find(std::string_view(value)) == set.end()) set.insert(value);
}
}  // namespace

std::string_view ClientAddress(std::string_view origin) {
  const auto colon = origin.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == origin.size()) return origin;
  const auto port = origin.substr(colon + 1);
  // A tail that is not all digits is no port: "[::1]" splits at its last colon into "1]" and comes
  // back whole.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return origin;
  const auto host = origin.substr(0, colon);
  // A bare IPv6 address has colons of its own and no port.
  if (host.find(':') != std::string_view::npos && host.front() != '[') return origin;
  return host;
}

Aggregation::Aggregation(GroupBy groups, std::chrono::nanoseconds slowThreshold)
    : groupBy_(groups), slowThreshold_(slowThreshold) {}

void Aggregation::fillKey(const QueryEvent& evt) {
  key_.clear();
  switch (groupBy_) {
    case GroupBy::Digest:
      // Sixteen digits with leading zeros, so 255 gives 00000000000000ff and the keys sort as
      // their numbers do.
      fmt::format_to(std::back_inserter(key_), "{:016x}", evt.QueryID());
      break;
    case GroupBy::Namespace: {
      key_ = evt.Database();
      auto* m = dynamic_cast<const mongo::MongoQueryEvent*>(&evt);
      if (m && !m->collection.empty()) {
        key_ += '.';
        key_ += m->collection;
      }
      break;
    }
    case GroupBy::User:
      key_ = evt.User();
      break;
    case GroupBy::Client:
      key_ = ClientAddress(evt.Origin());
      break;
  }
}

std::size_t Aggregation::bucketOf(std::chrono::system_clock::time_point t) {
  std::size_t index = grid_.Index(t);
  // One widening may not reach a much later event, hence the loop. Each Widen needs one Fold of
  // every series, or older slots would stand for the wrong times.
  while (index >= TimeGrid::kMaxBuckets) {
    grid_.Widen();
    TimeGrid::Fold(overall_);
    for (auto& [key, g] : groups_) TimeGrid::Fold(g.Series());
    index = grid_.Index(t);
  }
  return index;
}

void Aggregation::Add(const QueryEvent& evt) {
  const auto duration = evt.Duration();
  const bool error = !evt.Error().empty();
  // A duration equal to the threshold is not slow. Awaitable queries still count in the totals.
  const bool slow = !evt.IsAwaitable() && duration > slowThreshold_;
  ++queries_;
  if (error) ++errors_;
  if (slow) ++slow_;
  total_ += duration;
  digests_.insert(evt.QueryID());
  remember(databases_, evt.Database());
  remember(users_, evt.User());

  // This may renumber the slots, so it comes before anything is put into a series.
  const std::size_t bucket = bucketOf(evt.Timestamp());
  TimeGrid::Put(overall_, bucket, duration, error);

  fillKey(evt);
  auto it = groups_.find(std::string_view(key_));
  if (it == groups_.end()) {
    it = groups_.try_emplace(key_).first;
    if (groupBy_ == GroupBy::Digest) it->second.Example = evt.Digest();
  }
  it->second.Add(duration, evt.Error(), slow, bucket);
}

Report Aggregation::Build(const CaptureFacts& facts, SortKey sort, std::size_t top) {
  Report r;
  Summary& s = r.Totals;
  s.FirstPacket = facts.FirstPacket;
  s.LastPacket = facts.LastPacket;
  s.Packets = facts.Packets;
  s.Connections = facts.Connections;
  s.Queries = queries_;
  // Without two distinct packet times there is no span to divide by; 300 queries over 60 s give 5
  // per second.
  if (facts.FirstPacket && facts.LastPacket && *facts.LastPacket > *facts.FirstPacket) {
    const std::chrono::duration<double> span = *facts.LastPacket - *facts.FirstPacket;
    s.QueriesPerSecond = static_cast<double>(queries_) / span.count();
  }
  s.Errors = errors_;
  s.Slow = slow_;
  s.SlowThreshold = slowThreshold_;
  s.TotalTime = total_;
  s.Digests = digests_.size();
  s.Databases = databases_.size();
  s.Users = users_.size();
  r.Groups = groupBy_;
  r.Sort = sort;
  r.GroupCount = groups_.size();
  r.GridOrigin = grid_.Origin();
  r.GridWidth = grid_.Width();
  r.Overall = overall_;

  // The pointers into groups_ hold because nothing is inserted during the build. The measure is
  // taken once per group, not in each comparison.
  struct Ranked {
    const std::string* key;
    GroupStats* stats;
    std::int64_t measure;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(groups_.size());
  for (auto& [key, g] : groups_) {
    std::int64_t measure = 0;
    switch (sort) {
      case SortKey::Total:
        measure = g.Total().count();
        break;
      case SortKey::Count:
        measure = static_cast<std::int64_t>(g.Count());
        break;
      case SortKey::P99:
        measure = g.P99().count();
        break;
      case SortKey::Errors:
        measure = static_cast<std::int64_t>(g.Errors());
        break;
    }
    ranked.push_back({&key, &g, measure});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    // The map's order is unspecified, so equal measures fall back to the key for a repeatable
    // order.
    if (a.measure != b.measure) return a.measure > b.measure;
    return *a.key < *b.key;
  });
  // Shares are still taken of all queries, so after this cut the listed ones may sum to less than
  // 1.
  if (top > 0 && ranked.size() > top) ranked.resize(top);
  r.Rows.reserve(ranked.size());
  // Only the charted rows carry their series; a report of many groups stays small.
  for (std::size_t i = 0; i < ranked.size(); ++i)
    r.Rows.push_back(ranked[i].stats->ToRow(*ranked[i].key, queries_, total_, i < kChartedRows));
  return r;
}

}  // namespace qv::report
