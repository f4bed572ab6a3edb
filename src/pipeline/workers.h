// Starts the metric workers of the query pipeline with the queues between them; the
// sampling side (src/sampling/) is started beside them by the run sequence.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/task_report.h"
#include "core/ticker.h"
#include "mongo/query_event.h"
#include "output/telemetry.h"
#include "pipeline/capture_stats.h"
#include "pipeline/conn_stats.h"
#include "pipeline/query_tag.h"
#include "pipeline/tag_families.h"

namespace qv::pipeline {

struct WorkerInputs {
  Ticker* ticker = nullptr;
  std::shared_ptr<QueryEventChan> metricsInput;  // fan-out output 0
  std::shared_ptr<Chan<Sample>> metricSamples;
  std::shared_ptr<QueryTagChan> tagQueue;  // absent without the query-tag task
  std::shared_ptr<ConnectionEventChan> connectionEvents;
  uint64_t hostId = 0;
  bool dryRun = false;
  uint64_t subsampleScale = 1;
  bool disableDBMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  // The process-wide disable-tagging switch, shared with the tag-families gate.
  std::shared_ptr<std::atomic<bool>> disableTagging;
  // Makes the metrics task's tag-families gate; absent: the plain gate.
  std::function<std::unique_ptr<TagFamilyGate>()> newTagGate;
  bool digestMetrics = true;
  TaskReporter reporter;  // how the tasks show in the status table; empty: not at all
};

// Starts every worker; each ends when its input queue is closed and drained.
std::vector<std::thread> StartWorkers(const WorkerInputs& in);

using PacketStatsFn = std::function<void(const std::string& device, PacketStatsSource source,
                                         Chan<TickTime>& ticks, bool withHostTotals)>;
// The periodic packet statistics of one live device.
PacketStatsFn PacketStatsTask(std::shared_ptr<Chan<Sample>> metricSamples, uint64_t hostId,
                              bool dryRun, uint64_t multiplier);

}  // namespace qv::pipeline
