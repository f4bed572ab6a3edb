// The sampling task: for every query event (the lossy copy of the fan-out) it announces
// a new digest through the digest queue, runs the sample filter chain, and offers a
// chosen event's full-text sample to the samples queue. What happened to each event goes
// to the tracking task as a status code.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/chan.h"
#include "mongo/query_event.h"
#include "core/query_sample.h"
#include "sampling/chain.h"
#include "sampling/digest_queue.h"
#include "sampling/query_log.h"

namespace qv::sampling {

// Status codes, sent by the sampling task to the tracking task.
enum SampleStatus : int {
  kSampleSent = 0,         // handed to the samples queue
  kSampleFailedSend = 1,   // the samples queue was full
  kSampleAudit = 2,        // the verdict was an audit
  kSampleImportant = 3,    // the verdict was important
  kSampleRateLimited = 4,  // a rate limit refused a sample
  kSampleDropped = 5,      // the verdict was to drop
  kDigestSent = 6,         // a new digest was queued for the API
  kDigestDiscarded = 7,    // a new digest found the digest queue full
};
inline constexpr int kSampleStatusCount = 8;

// A status code and how many events of a run gave it. The tracking task only counts the
// codes, so a run's codes travel as at most one entry per code: the status queue then
// takes a few entries per run instead of one or two per event, and the sampling task no
// longer waits for the tracking task several times within a run.
struct StatusCount {
  int Code = 0;
  uint32_t Count = 1;
};

using SamplesChan = Chan<QuerySamplePtr>;
using StatusChan = Chan<StatusCount>;

struct SampleStatsSettings {
  ChainSettings Chain;
  OptionFilters Options;  // built at start-up
  uint64_t HostID = 0;
  bool DryRun = false;
  int64_t MaxSampleLength = 4096;
  int64_t MaxImportantSampleLength = 16384;
  // Treat a truncated digest like an over-long text (this agent leaves it off).
  bool TruncatedDigestIsLong = false;
  QueryLog* Log = nullptr;  // the CSV query log, when open
  // The wall clock the filters see; absent: the system clock.
  std::function<Clock::time_point()> Now;
};

// Processes one event at a time; the task below feeds it from its queue.
class Sampler {
 public:
  // `digests`, `samples` and `status` may each be null (no digest queue, sampling
  // disabled, no tracking).
  Sampler(SampleStatsSettings settings, DigestQueue* digests, SamplesChan* samples,
          StatusChan* status);
  void Process(const QueryEvent& e);
  // Process for every event of a run, with the run's status codes counted and sent in
  // one go, so the tracking task is woken once per run rather than once per event. The
  // filters see the clock as it was when the run was taken: they count in whole seconds,
  // and the events of a run left the queue together.
  void ProcessRun(const std::vector<QueryEventPtr>& run);
  const FilterChain& Chain() const { return chain_; }

 private:
  void process(const QueryEvent& e, Clock::time_point now);
  void sendStatus(int code);
  void registerDigest(const QueryEvent& e);
  void sample(const QueryEvent& e, Result r);

  SampleStatsSettings settings_;
  FilterChain chain_;
  DigestQueue* digests_;
  SamplesChan* samples_;
  StatusChan* status_;
  // While a run is processed: how often each status code came, not yet sent.
  bool collecting_ = false;
  std::array<uint32_t, kSampleStatusCount> runCounts_{};
  std::vector<StatusCount> pendingStatus_;
};

// Runs until `events` is closed.
void SampleStats(QueryEventChan& events, DigestQueue* digests, SamplesChan* samples,
                 StatusChan* status, SampleStatsSettings settings);

}  // namespace qv::sampling
