/*
 * Copies the pipeline's worker inputs into the metrics tasks' own input and settings structs, then
 * lets StartMetricsTasks create the threads. The returned threads belong to the caller, which must
 * join or detach each before destroying it. Packet statistics take a separate path:
 * PacketStatsTask returns a function to be called for a device.
 */
#include "pipeline/workers.h"

#include "pipeline/metrics_tasks.h"

namespace qv::pipeline {

std::vector<std::thread> StartWorkers(const WorkerInputs& in) {
  MetricsTaskInputs m;
  m.ticker = in.ticker;
  m.events = in.metricsInput;
  m.metricSamples = in.metricSamples;
  m.connectionEvents = in.connectionEvents;
  m.settings.HostID = in.hostId;
  m.settings.DryRun = in.dryRun;
  m.settings.DisableDBMetrics = in.disableDBMetrics;
  m.settings.DisableUserMetrics = in.disableUserMetrics;
  m.settings.DisableCallerMetrics = in.disableCallerMetrics;
  m.settings.DigestMetrics = in.digestMetrics;
  m.settings.Multiplier = in.subsampleScale;
  m.settings.DisableTagging = in.disableTagging;
  m.settings.NewTagGate = in.newTagGate;
  m.tagQueue = in.tagQueue;
  m.reporter = in.reporter;
  return StartMetricsTasks(m);
}

PacketStatsFn PacketStatsTask(std::shared_ptr<Chan<Sample>> metricSamples, uint64_t hostId,
                              bool dryRun, uint64_t multiplier) {
  // The queue pointer came in by value, so moving it on avoids another reference count change.
  return MetricsPacketStatsTask(std::move(metricSamples), hostId, dryRun, multiplier);
}

}  // namespace qv::pipeline
