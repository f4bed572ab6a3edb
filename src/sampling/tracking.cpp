#include "sampling/tracking.h"

#include <fmt/format.h>

#include <vector>

#include "core/log.h"

namespace qv::sampling {

const std::array<std::string_view, kSampleStatusCount> kStatusMetricSuffixes = {
    ".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
    ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
    ".digests_sent.tput",      ".digests_discarded.tput",
};

Tracker::Tracker(TrackingSettings settings, ApiSinks api)
    : settings_(std::move(settings)),
      api_(std::move(api)),
      detector_(settings_.MaxAvgDigestRate, (settings_.Now ? settings_.Now : WallSeconds)()) {
  if (!settings_.Now) settings_.Now = WallSeconds;
}

void Tracker::Status(int code) {
  status(code, 1, settings_.Now());
}

void Tracker::Statuses(const std::vector<StatusCount>& counts) {
  if (counts.empty()) return;
  const int64_t now = settings_.Now();
  for (const StatusCount& c : counts) status(c.Code, c.Count, now);
}

// A code counted n times at one instant is the same as n single counts: the counter adds
// them, and the rate detector's buckets only see the instant and the sum.
void Tracker::status(int code, uint32_t count, int64_t now) {
  if (code < 0 || code >= kSampleStatusCount) {
    log::Warn("Unknown Sample status sent to TrackSamplesDigests", code);
    return;
  }
  counters_[static_cast<std::size_t>(code)] += count;
  detector_.Inc(now, code == kDigestSent ? static_cast<double>(count) : 0);
}

Sample Tracker::Tick(TickTime t) {
  Sample s;
  s.Host = settings_.HostID;
  s.Timestamp = Ts::FromTime(t);
  const std::string prefix = "agents." + settings_.AgentMetricName;
  for (int i = 0; i < kSampleStatusCount; ++i)
    s.Set(prefix + std::string(kStatusMetricSuffixes[static_cast<std::size_t>(i)]),
          static_cast<double>(counters_[static_cast<std::size_t>(i)]), kTypeTotal);
  const double rate = detector_.ReportedRate();
  s.Set(prefix + ".digests.avg_tput", rate, kTypeGauge);
  if (detector_.High()) {
    s.Set(prefix + ".digests.high_rate", 1, kTypeGauge);
    if (settings_.AutolimitDigestRate && settings_.Level && settings_.Level->Increase()) {
      const std::string message = fmt::format(
          "High distinct query rate detected at ~{:.1f} new queries / sec. The digest level has "
          "been increased in the agent to limit the number of distinct queries. Please contact "
          "Quorvane for support.",
          rate);
      api::Event ev = api::NewEvent(settings_.HostID, "High Distinct Query Rate", "warn", message);
      ev.Metric = prefix + ".digests.avg_tput";
      if (api_.CreateEvent) {
        if (auto r = api_.CreateEvent(std::move(ev)); !r)
          log::Warn("Failed to send high distinct query rate event:", r.error(), message);
      }
      detector_ = RateDetector(settings_.MaxAvgDigestRate, settings_.Now());
    }
  }
  return s;
}

void TrackSamplesDigests(ApiSinks api, StatusChan& status, Chan<TickTime>& ticks, Chan<Sample>& out,
                         TrackingSettings settings) {
  const bool dryRun = settings.DryRun;
  Tracker tracker(std::move(settings), std::move(api));
  bool done = false;
  bool counted = false;  // status codes since the last sample
  std::vector<StatusCount> codes;
  Select sel;
  sel.recv(status, [&](std::optional<StatusCount> c) {
    if (!c) {
      done = true;
      // The input has ended: the codes counted since the last tick go out now rather
      // than being lost with the task.
      if (counted && !dryRun) out.send(tracker.Tick(std::chrono::system_clock::now()));
      return;
    }
    // Codes come in runs: the rest of this one is counted without another select.
    codes.clear();
    codes.push_back(*c);
    (void)status.tryRecvBatch(codes, 1024);
    tracker.Statuses(codes);
    counted = true;
  });
  sel.recv(ticks, [&](std::optional<TickTime> t) {
    if (!t) {
      done = true;
      return;
    }
    Sample s = tracker.Tick(*t);
    counted = false;
    if (!dryRun) out.send(std::move(s));
  });
  while (!done) sel.wait();
}

}  // namespace qv::sampling
