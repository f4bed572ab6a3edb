// The metrics task: turns the stream of query events into per-second metric samples.
//
// Events are grouped into families (per query identifier and action, database, user,
// verb, client origin and tag, plus the host totals). Every family adds up its events
// during one second; at each tick all of them are written into one sample, restarted,
// and the sample goes to the aggregator queue. Families live across seconds so that a
// steady workload does not allocate per event; a minute sweep drops the idle ones.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chan.h"
#include "core/recent_table.h"
#include "core/ticker.h"
#include "mongo/query_event.h"
#include "output/telemetry.h"
#include "pipeline/family_stats.h"
#include "pipeline/latency_bands.h"
#include "pipeline/query_tag.h"
#include "pipeline/tag_families.h"

namespace qv::pipeline {

// The agent's name inside metric names.
inline constexpr std::string_view kAgentMetricComponent = "qv_docdb_query";

// At most one event per this interval (across all families) goes into the quantile
// streams: a latency sketch needs a fair sample, not every query of a busy second.
inline constexpr std::chrono::nanoseconds kQuantileInterval{333333};

inline constexpr std::string_view kUnknownDatabase = "unknown_database";
inline constexpr std::string_view kUnknownUser = "unknown_user";

struct MetricsSettings {
  uint64_t HostID = 0;
  bool DryRun = false;
  bool DisableDBMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  bool DigestMetrics = true;  // digits in database names become '?'
  // Per-second figures are multiplied by this (see SubsampleMultiplier).
  uint64_t Multiplier = 1;
  // The process-wide tagging switch; it may be turned on (tagging off) while running.
  // Absent: tagging stays enabled.
  std::shared_ptr<std::atomic<bool>> DisableTagging;
  // Makes the gate for the tag families; absent: NewTaggedTotalsGate.
  std::function<std::unique_ptr<TagFamilyGate>()> NewTagGate;
  // Reports the task healthy after each sample sent (the check-in state's Ok).
  std::function<void()> CheckinOk;
  // The monotonic clock for quantile thinning; absent: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// The families and counters of the metrics task, apart from its queues.
class QueryMetrics {
 public:
  // `tagQueue` may be null (no query-tag task).
  QueryMetrics(MetricsSettings settings, QueryTagChan* tagQueue);

  void AddEvent(const QueryEvent& e);
  // AddEvent for each event of a run (null entries are passed over); the tag records of
  // the whole run go to the tag queue in one hand-over at its end.
  void AddRun(std::span<const QueryEventPtr> run);
  // The second ended at `t`: the sample to send, if there is one.
  std::optional<Sample> Tick(TickTime t);
  // The sample of what was counted since the last tick, when the input ends at `now`. It
  // never shares a second with an earlier sample (an aggregator keeps one value per
  // metric and second): if `now` falls in or before that second, it takes the next one.
  std::optional<Sample> Final(TickTime now);
  // Drops every family that saw no timed event during the last second.
  void Sweep(TickTime t);

  // Whether events were counted since the last sample.
  bool HasPending() const;
  uint64_t Processed() const { return processed_; }
  uint64_t Truncated() const { return truncated_; }
  // Families kept, over all sets.
  std::size_t FamilyCount() const;
  const histogram& Histogram() const { return histogram_; }

 private:
  struct stringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using idFamilies = std::unordered_map<uint64_t, familyStats>;
  using nameFamilies = std::unordered_map<std::string, familyStats, stringHash, std::equal_to<>>;

  static familyStats& findOrCreate(idFamilies& set, uint64_t id);
  static familyStats& findOrCreate(nameFamilies& set, std::string_view name);
  bool taggingEnabled() const;
  void queueTag(uint64_t id, std::string_view key, std::string_view value);
  void addTags(uint64_t id, const std::vector<Tag>& tags);
  // Counts one event; its tag records wait in outgoing_.
  void count(const QueryEvent& e);
  // Hands the waiting tag records to the tag queue in one go.
  void sendTags();
  void emitNamed(Sample& s, std::string_view prefix, nameFamilies& set);

  MetricsSettings settings_;
  QueryTagChan* tagQueue_;
  std::unique_ptr<TagFamilyGate> gate_;

  familyStats totals_{kTotalsEpsilon};
  familyStats taggedTotals_;
  std::array<idFamilies, 5> actions_;  // q, f, e, p, c
  nameFamilies databases_, users_, verbs_, callers_;
  TagFamilies tags_;
  histogram histogram_;

  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;
  uint64_t emittedProcessed_ = 0;  // processed_ at the last sample
  std::optional<Ts> lastSampleSecond_;
  std::chrono::steady_clock::time_point lastQuantile_;
  Ts second_;

  // What count() makes of a name of one set of families: the value of its tag record
  // (empty: none) and its family (null: it counts in none).
  struct resolvedName {
    std::string tag;
    familyStats* family = nullptr;
  };
  resolvedName database(const std::string& raw);
  resolvedName user(const std::string& raw);
  resolvedName origin(const std::string& raw);
  resolvedName verb(const std::string& raw);
  // The name met last in each set is kept resolved: events mostly repeat it, and
  // comparing it costs less than scrubbing and hashing it again. Sweep, which removes
  // families, forgets them.
  using lastName = RecentTable<resolvedName, 1>;
  const resolvedName& resolved(lastName& last, const std::string& raw,
                               resolvedName (QueryMetrics::*resolve)(const std::string&));
  [[gnu::noinline]] const resolvedName& resolveAnew(
      lastName& last, const std::string& raw,
      resolvedName (QueryMetrics::*resolve)(const std::string&));
  // Queues the name's tag record (when tagging) and counts the event in its family.
  void addName(uint64_t id, bool tagging, std::string_view tagKey, const resolvedName& name);
  lastName lastDatabase_, lastUser_, lastOrigin_, lastVerb_;
  resolvedName unkept_;  // a name too long to keep

  // Per-event scratch, kept to reuse its storage.
  std::vector<familyStats*> working_;
  std::vector<QueryTag> outgoing_;  // the tag records of the events counted, until sendTags
  std::string name_;
};

// Runs the metrics task until the tick queue closes, or the event queue closes (except
// under dry-run, where ticks keep producing samples until a tick carries the zero time).
// When the event queue closes, events counted since the last tick go out in one last
// sample stamped with the current second.
// `minuteTicks` paces the sweep; `tagQueue` may be null. Each sample sent marks the
// liveness checkpoint and reports the check-in state healthy.
void SampleMetrics(QueryEventChan& events, Chan<Sample>& out, Chan<TickTime>& ticks,
                   Chan<TickTime>& minuteTicks, QueryTagChan* tagQueue, MetricsSettings settings);

}  // namespace qv::pipeline
