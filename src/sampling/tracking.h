// The tracking task: counts the sampling task's status codes, watches the rate of new
// digests, and once per second sends the running totals as metrics.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/ticker.h"
#include "output/telemetry.h"
#include "sampling/api_sinks.h"
#include "sampling/rate_detector.h"
#include "sampling/sample_stats.h"

namespace qv::sampling {

// A digest level that can be raised when too many distinct digests appear.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // True when the level could be raised.
  virtual bool Increase() = 0;
  virtual void Reset() = 0;
};

// The counter metric suffixes of the status codes, in code order.
extern const std::array<std::string_view, kSampleStatusCount> kStatusMetricSuffixes;

struct TrackingSettings {
  uint64_t HostID = 0;
  bool DryRun = false;
  double MaxAvgDigestRate = 10;  // max-avg-digest-rate
  bool AutolimitDigestRate = true;
  std::string AgentMetricName = "qv_docdb_query";
  // The digest level to raise on a high rate; none in this agent.
  DigestLevel* Level = nullptr;
  // The wall clock in seconds; absent: the system clock.
  std::function<int64_t()> Now;
};

class Tracker {
 public:
  Tracker(TrackingSettings settings, ApiSinks api);
  void Status(int code);
  // Each entry counts as its code that many times; the clock is read once for all of
  // them, as the rate counts whole seconds.
  void Statuses(const std::vector<StatusCount>& counts);
  // The second's metrics (running totals since the task started).
  Sample Tick(TickTime t);
  const std::array<uint64_t, kSampleStatusCount>& Counters() const { return counters_; }
  const RateDetector& Detector() const { return detector_; }

 private:
  void status(int code, uint32_t count, int64_t now);

  TrackingSettings settings_;
  ApiSinks api_;
  std::array<uint64_t, kSampleStatusCount> counters_{};
  RateDetector detector_;
};

// Runs until `status` or `ticks` is closed; codes counted after the last tick go out in
// one last sample when `status` closes. Under dry-run nothing is sent.
void TrackSamplesDigests(ApiSinks api, StatusChan& status, Chan<TickTime>& ticks, Chan<Sample>& out,
                         TrackingSettings settings);

}  // namespace qv::sampling
