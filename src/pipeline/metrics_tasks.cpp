/*
 * Wires the statistics loops to their tick subscriptions, queues and status reports, and starts
 * each on its own thread. Subscriptions are made on the caller's thread, while each task removes
 * its own once its loop returns. All the tasks write into the same sample queue. The per-device
 * capture task is only returned as a function, for the caller to run.
 */
#include "pipeline/metrics_tasks.h"

#include "core/robust.h"
#include "pipeline/capture_stats.h"
#include "pipeline/login_stats.h"

namespace qv::pipeline {

std::vector<std::thread> StartMetricsTasks(const MetricsTaskInputs& in) {
  std::vector<std::thread> tasks;
  const uint64_t host = in.settings.HostID;
  const bool dryRun = in.settings.DryRun;

  {
    // Subscribing here rather than in the thread means the subscription exists before this
    // function returns.
    auto sub = in.ticker->Subscribe("SampleMetrics");
    // The minute sweep has a clock of its own, on whole minutes.
    std::shared_ptr<Ticker> minutes = NewTicker(std::chrono::minutes(1), std::chrono::seconds(0));
    auto minuteSub = minutes->Subscribe("SampleMetrics.minute");
    // The inputs are captured by value, so the shared queues live as long as the task does,
    // whatever happens to the caller's struct.
    tasks.push_back(GoRobust([in, sub, minutes, minuteSub] {
      std::shared_ptr<TaskReport> report = StartTaskReport(in.reporter.Handle, "SampleMetrics");
      // A copy is needed because the captured inputs are const inside the lambda. The check-in
      // callback then shares ownership of the report.
      MetricsSettings settings = in.settings;
      if (report) settings.CheckinOk = [report] { report->Ok(); };
      SampleMetrics(*in.events, *in.metricSamples, sub->C(), minuteSub->C(), in.tagQueue.get(),
                    settings);
      sub->Unsubscribe();
      minuteSub->Unsubscribe();
      // This clock was made for this task alone, so the task also stops it.
      minutes->Stop();
    }));
  }
  // Without a connection-event queue there is nothing to count, and the result holds two threads
  // instead of three.
  if (in.connectionEvents) {
    auto sub = in.ticker->Subscribe("SampleSnifferEvents");
    tasks.push_back(GoRobust([in, sub, host, dryRun] {
      // Held in a named variable so that it lasts until the task's body ends, not just for this
      // statement.
      auto reported = StartTaskReport(in.reporter.Scope, "SampleSnifferEvents");
      SampleSnifferEvents(*in.connectionEvents, sub->C(), *in.metricSamples, host, dryRun);
      sub->Unsubscribe();
    }));
  }
  {
    auto sub = in.ticker->Subscribe("SampleLoginFailureEvents");
    tasks.push_back(GoRobust([in, sub, host, dryRun] {
      auto reported = StartTaskReport(in.reporter.Scope, "SampleLoginFailureEvents");
      // No completion signal is passed, so the end of this task shows only through its thread.
      SampleLoginFailureEvents(sub->C(), *in.metricSamples, host, dryRun, nullptr);
      sub->Unsubscribe();
    }));
  }
  // The caller owns the threads and must join or detach them, since destroying a joinable
  // std::thread terminates the process.
  return tasks;
}

std::function<void(const std::string&, PacketStatsSource, Chan<TickTime>&, bool)>
MetricsPacketStatsTask(std::shared_ptr<Chan<Sample>> metricSamples, uint64_t hostId, bool dryRun,
                       uint64_t multiplier) {
  // Everything is captured by value, so the function can be called for several devices after this
  // one returns. Each call blocks until that device's ticks or capture end.
  return [metricSamples, hostId, dryRun, multiplier](const std::string& device,
                                                     PacketStatsSource source,
                                                     Chan<TickTime>& ticks, bool withHostTotals) {
    PacketStatsSettings settings{.Device = device,
                                 .HostID = hostId,
                                 .WithHostTotals = withHostTotals,
                                 .DryRun = dryRun,
                                 .Multiplier = multiplier};
    SamplePacketStats(ticks, *metricSamples, std::move(settings), std::move(source));
  };
}

}  // namespace qv::pipeline
