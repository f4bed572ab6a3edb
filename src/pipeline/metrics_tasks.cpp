#include "pipeline/metrics_tasks.h"

#include "api/checkin.h"
#include "core/robust.h"
#include "pipeline/capture_stats.h"
#include "pipeline/login_stats.h"

namespace qv::pipeline {

std::vector<std::thread> StartMetricsTasks(const MetricsTaskInputs& in) {
  std::vector<std::thread> tasks;
  const uint64_t host = in.settings.HostID;
  const bool dryRun = in.settings.DryRun;

  {
    auto sub = in.ticker->Subscribe("SampleMetrics");
    // The minute sweep has a clock of its own, on whole minutes.
    std::shared_ptr<Ticker> minutes = NewTicker(std::chrono::minutes(1), std::chrono::seconds(0));
    auto minuteSub = minutes->Subscribe("SampleMetrics.minute");
    tasks.push_back(GoRobust([in, sub, minutes, minuteSub] {
      auto state = checkin::StartWithTimeout("SampleMetrics", std::chrono::nanoseconds(0));
      checkin::ExitOnReturn exitState(state);
      MetricsSettings settings = in.settings;
      settings.CheckinOk = [state] { state->Ok(); };
      SampleMetrics(*in.events, *in.metricSamples, sub->C(), minuteSub->C(), in.tagQueue.get(),
                    settings);
      sub->Unsubscribe();
      minuteSub->Unsubscribe();
      minutes->Stop();
    }));
  }
  if (in.connectionEvents) {
    auto sub = in.ticker->Subscribe("SampleSnifferEvents");
    tasks.push_back(GoRobust([in, sub, host, dryRun] {
      checkin::TaskScope reported("SampleSnifferEvents");
      SampleSnifferEvents(*in.connectionEvents, sub->C(), *in.metricSamples, host, dryRun);
      sub->Unsubscribe();
    }));
  }
  {
    auto sub = in.ticker->Subscribe("SampleLoginFailureEvents");
    tasks.push_back(GoRobust([in, sub, host, dryRun] {
      checkin::TaskScope reported("SampleLoginFailureEvents");
      SampleLoginFailureEvents(sub->C(), *in.metricSamples, host, dryRun, nullptr);
      sub->Unsubscribe();
    }));
  }
  return tasks;
}

std::function<void(const std::string&, tcp::TcpConnectionSniffer::Ptr, Chan<TickTime>&, bool)>
MetricsPacketStatsTask(std::shared_ptr<Chan<Sample>> metricSamples, uint64_t hostId, bool dryRun,
                       uint64_t multiplier) {
  return [metricSamples, hostId, dryRun, multiplier](const std::string& device,
                                                     tcp::TcpConnectionSniffer::Ptr sniffer,
                                                     Chan<TickTime>& ticks, bool withHostTotals) {
    PacketStatsSettings settings{.Device = device,
                                 .HostID = hostId,
                                 .WithHostTotals = withHostTotals,
                                 .DryRun = dryRun,
                                 .Multiplier = multiplier};
    SamplePacketStats(ticks, *metricSamples, std::move(settings),
                      SnifferPacketStats(std::move(sniffer)));
  };
}

}  // namespace qv::pipeline
