// Starts the query-pipeline workers of the run sequence with the queues between them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/ticker.h"
#include "mongo/query_event.h"
#include "output/telemetry.h"
#include "pipeline/query_sample.h"
#include "tcp/sniffer.h"

namespace qv::pipeline {

struct WorkerInputs {
  Ticker* ticker = nullptr;
  std::shared_ptr<QueryEventChan> metricsInput;   // fan-out output 0
  std::shared_ptr<QueryEventChan> samplingInput;  // fan-out output 1
  std::shared_ptr<Chan<Sample>> metricSamples;
  std::shared_ptr<Chan<QuerySamplePtr>> samples;  // absent when sampling is off
  std::shared_ptr<Chan<int>> statusQueue;
  std::shared_ptr<tcp::ConnectionEventChan> connectionEvents;
  std::shared_ptr<Signal> samplingDone;  // closed when the sampling side has finished
  uint64_t hostId = 0;
  bool dryRun = false;
  uint64_t subsampleScale = 1;
  bool disableDBMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool disableTagging = false;
  bool digestMetrics = true;
  int64_t maxSampleSlots = 7500;
};

// Starts every worker; each ends when its input queue is closed and drained.
std::vector<std::thread> StartWorkers(const WorkerInputs& in);

using PacketStatsFn =
    std::function<void(const std::string& device, tcp::TcpConnectionSniffer::Ptr sniffer,
                       Chan<TickTime>& ticks, bool withHostTotals)>;
// The periodic packet statistics of one live device.
PacketStatsFn PacketStatsTask(std::shared_ptr<Chan<Sample>> metricSamples, uint64_t hostId,
                              bool dryRun, uint64_t multiplier);

}  // namespace qv::pipeline
