// The query-tag task: collects (query, tag name, tag value) records from the metrics
// task, keeps the admitted names, drops repeats with a membership sketch, and sends the
// rest to the API in batches of limited size about once a minute (PUT /queries). At most
// one send is in flight; a batch that comes due while the last send still runs waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "core/chan.h"
#include "core/recent_table.h"
#include "core/ticker.h"
#include "output/telemetry.h"
#include "pipeline/query_tag.h"
#include "sampling/api_sinks.h"
#include "sampling/sketch.h"

namespace qv::sampling {

// What happens to each batch once built.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

// Allow list non-empty: only its names; otherwise every name not denied.
struct TagLists {
  std::set<std::string> Allow;
  std::set<std::string> Deny;
  bool Admits(const std::string& name) const;
};

struct ProcessTagsSettings {
  TagLists Lists;
  int64_t MaxTagSlots = 1000000;  // max-tag-slots
  uint64_t HostID = 0;
  bool DryRun = false;
  std::string AgentName = "qv-docdb-query";
  // The wall clock; absent: the system clock. Uniform draws in [0, 1) for the send
  // spread; absent: a generator seeded from the clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<double()> Uniform;
};

inline constexpr std::size_t kTagBatchStart = 300;
inline constexpr std::size_t kTagBatchMax = 3000;
inline constexpr std::size_t kTagBatchStep = (kTagBatchMax - kTagBatchStart) / 60;  // 45

// PUT /queries with the records; failures are logged, nothing is retried.
void SendTags(const std::vector<api::Query>& queries, const ApiSinks& api);

class TagProcessor {
 public:
  TagProcessor(ProcessTagsSettings settings, ApiSinks api, ResultReporter* reporter);
  ~TagProcessor();  // waits for a send in flight

  void Add(const pipeline::QueryTag& t);
  // One tick: sends a due batch and returns the second's metrics (no points: nothing).
  Sample Tick(TickTime t);

  // Sends the batch now (after a send in flight), whatever the interval; at the end.
  void FinalFlush();

  std::size_t BatchLimit() const { return limit_; }
  std::size_t Pending() const { return pending_; }

 private:
  void startSend(std::vector<api::Query> records);
  // The batch as records (query id 0 left out), reported; the batch is emptied.
  std::vector<api::Query> takeBatch();

  ProcessTagsSettings settings_;
  ApiSinks api_;
  ResultReporter* reporter_;
  std::string prefix_;
  SetByteSketch sketch_;
  std::map<uint64_t, std::vector<pipeline::QueryTag>> batch_;
  std::size_t pending_ = 0;
  std::size_t limit_ = kTagBatchStart;
  std::chrono::system_clock::time_point nextSend_;
  Chan<int> token_{1};
  std::thread sender_;
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  bool sendWait_ = false;

  // What a record needs before the batch: whether its name is admitted and, if so, its
  // place in the sketch (from the CRC of "query:key:value"). The records of the same few
  // queries repeat, so those of the last few are kept under the records themselves, and
  // comparing a record field by field costs less than checking the lists, formatting,
  // hashing and dividing again.
  struct recordPlace {
    bool admitted = false;
    SetSketch::Slot slot;
  };
  const recordPlace& placeOf(const pipeline::QueryTag& t);
  RecentTable<recordPlace, 4, pipeline::QueryTag> places_;
  recordPlace unkept_;  // the place of a record too long to keep
  std::string key_;
};

// Runs until the tag queue or the tick queue is closed. `metricSamples` may be null.
void ProcessTags(pipeline::QueryTagChan& tags, Chan<TickTime>& ticks, ApiSinks api,
                 ResultReporter* reporter, Chan<Sample>* metricSamples,
                 ProcessTagsSettings settings);

}  // namespace qv::sampling
