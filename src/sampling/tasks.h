// Starts the sampling side of the run sequence: the query-tag task, the tracking task and
// the sampling task with its digest queue, each on its own ticker subscription and as a
// robust task (re-run after a fault).
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/ticker.h"
#include "output/telemetry.h"
#include "pipeline/query_tag.h"
#include "sampling/api_sinks.h"
#include "sampling/process_tags.h"
#include "sampling/sample_stats.h"
#include "sampling/tracking.h"

namespace qv::sampling {

struct SamplingTaskInputs {
  Ticker* ticker = nullptr;
  std::shared_ptr<QueryEventChan> events;  // fan-out output 1
  std::shared_ptr<SamplesChan> samples;    // absent when sampling is disabled
  std::shared_ptr<StatusChan> status;      // the status queue
  std::shared_ptr<Chan<Sample>> metricSamples;
  std::shared_ptr<Signal> samplingDone;  // closed when the sampling task has ended
  ApiSinks api;
  SampleStatsSettings sampling;   // chain, option filters, limits, query log
  int64_t DigestQueueSize = 500;  // digest-queue-size
  int64_t MaxQuerySlots = 20000;  // max-query-slots
  int64_t QueryObfuscation = 0;   // query-obfuscation
  TrackingSettings tracking;
};

// The tracking task ("TrackSamplesDigests") and the sampling task ("SampleStats" with
// the "DigestQueue" subscription of its sender).
std::vector<std::thread> StartSamplingTasks(const SamplingTaskInputs& in);

// The query-tag task on the "ProcessTags" subscription with its check-in state; logs
// "Query Tags enabled".
std::thread StartProcessTags(Ticker& ticker, std::shared_ptr<pipeline::QueryTagChan> tags,
                             std::shared_ptr<Chan<Sample>> metricSamples, ApiSinks api,
                             ProcessTagsSettings settings);

}  // namespace qv::sampling
