// Starts the metric-producing tasks of the run sequence: query metrics, connection
// statistics and login statistics, each on its own ticker subscription, and makes the
// per-device capture statistics task.
#pragma once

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
#include "pipeline/query_metrics.h"
#include "pipeline/query_tag.h"

namespace qv::pipeline {

struct MetricsTaskInputs {
  Ticker* ticker = nullptr;
  std::shared_ptr<QueryEventChan> events;  // the metrics copy of the query events
  std::shared_ptr<Chan<Sample>> metricSamples;
  std::shared_ptr<QueryTagChan> tagQueue;  // absent without the query-tag task
  std::shared_ptr<ConnectionEventChan> connectionEvents;
  MetricsSettings settings;  // host id, dry-run, switches, multiplier
  TaskReporter reporter;     // how the tasks show in the status table; empty: not at all
};

// Starts SampleMetrics, SampleSnifferEvents and SampleLoginFailureEvents as robust
// tasks. Each ends when its ticks stop or its input closes, removing its subscription.
std::vector<std::thread> StartMetricsTasks(const MetricsTaskInputs& in);

// The capture statistics task of one device, as the capture run starts it: the device
// name, where its figures come from, a tick queue, and whether it writes the host byte totals.
std::function<void(const std::string&, PacketStatsSource, Chan<TickTime>&, bool)>
MetricsPacketStatsTask(std::shared_ptr<Chan<Sample>> metricSamples, uint64_t hostId, bool dryRun,
                       uint64_t multiplier);

}  // namespace qv::pipeline
