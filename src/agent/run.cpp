#include "agent/run.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/capture_run.h"
#include "agent/startup.h"
#include "agent/test_faults.h"
#include "api/checkin.h"
#include "core/log.h"
#include "core/robust.h"
#include "core/signals.h"
#include "core/ticker.h"
#include "link/metrics_link.h"
#include "mongo/slow_query.h"
#include "output/aggregator_address.h"
#include "pipeline/fanout.h"
#include "pipeline/workers.h"
#include "platform/lockfile.h"
#include "platform/supervisor.h"

namespace qv::agent {

namespace {

// The optional CSV query log: rows are appended by the sampling side and flushed on every
// tick by its own task.
class QueryLogFile {
 public:
  bool open(const std::string& path, int64_t bufferSize) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    file_ = fdopen(fd, "a+");
    if (!file_) {
      ::close(fd);
      return false;
    }
    size_t size = bufferSize < 1 ? 4096 : static_cast<size_t>(bufferSize);
    buffer_.resize(std::max<size_t>(size, 4096));
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    return true;
  }
  void flush() {
    std::lock_guard l(mu_);
    if (file_) std::fflush(file_);
  }
  void close() {
    std::lock_guard l(mu_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
};

std::string bannerText(const Settings& s, const Derived& d) {
  std::string ipv6 = d.IPv6 ? "enabled" : "disabled";
  if (s.SupportIPv6.Word() == "auto") ipv6 = "auto->" + ipv6;
  std::string subsampling =
      s.CaptureSubsampling ? fmt::format("subsampling 2**{}, ", s.CaptureSubsampling) : "";
  return fmt::format(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} "
      "maxDigestSlots={}, {}sending to [{}] and {}",
      kConfigName, kVersion, tcp::CapSyncModeName(d.CaptureMode), s.NumProcs, s.HostID,
      d.BindingAsGiven, ipv6, s.MaxConn, s.MaxQuerySlots, subsampling,
      fmt::join(d.AggregatorURIs, " "), s.APIURI);
}

}  // namespace

void RunSnifferAgent(RunInputs in) {
  Settings& s = *in.settings;
  Derived& d = *in.derived;

  // 1. One agent per host identity.
  platform::ProcessLock lock;
  if (!platform::IsSupervisorChild()) {
    auto l = platform::LockProcess(s.LockDir,
                                   platform::LockFileName(std::string(kConfigName), s.HostID));
    if (!l) {
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(stderr);
      std::_Exit(kExitLocked);
    }
    lock = std::move(*l);
  }

  // 2-4. Ticker, banner, signals.
  auto ticker = NewTicker(std::chrono::seconds(1), std::chrono::seconds(1));
  log::Printf("{}", bannerText(s, d));
  InjectTestFaults(*ticker);
  std::thread(HandleAgentSignals,
              AgentSignalSettings{std::string(kConfigName), std::string(kVersion), nullptr})
      .detach();

  // 6. Query log and its flusher.
  QueryLogFile queryLog;
  std::vector<std::thread> tasks;
  bool queryLogOpen = false;
  if (!s.QueryLog.empty()) {
    if (!queryLog.open(s.QueryLog, s.QueryLogBufferSize)) {
      log::Debugf("couldn't open {} to log queries", s.QueryLog);
    } else {
      queryLogOpen = true;
      auto sub = ticker->Subscribe("CsvWriter");
      tasks.emplace_back([sub, &queryLog] {
        while (sub->C().recv()) queryLog.flush();
        sub->Unsubscribe();
      });
    }
  }

  // 9. Metric samples and full-text samples. The metrics-agent link forwards the samples
  // and brings the server variables back; in dry-run mode the samples are drained.
  auto metricSamples = std::make_shared<Chan<Sample>>(400);
  std::shared_ptr<Chan<pipeline::QuerySamplePtr>> samples;
  std::shared_ptr<Signal> samplesConsumerDone;
  auto linkStop = std::make_shared<link::StopHolder>();
  if (!s.DisableSampling)
    samples = std::make_shared<Chan<pipeline::QuerySamplePtr>>(kQueryEventQueueCapacity / 10);
  if (s.DryRun) {
    if (samples) {
      samplesConsumerDone = std::make_shared<Signal>(0);
      tasks.push_back(DrainInBackground(samples, samplesConsumerDone));
    }
  } else {
    samplesConsumerDone = std::make_shared<Signal>(0);
    link::MetricsLinkInputs li;
    li.samples = samples;
    li.completion = samplesConsumerDone;
    li.runDir = s.RunDir;
    li.metricsAgentName = s.MetricsAgentName;
    li.hostId = s.HostID;
    li.serverVars = mongo::ServerVariableQueue();
    li.stopOut = linkStop;
    li.checkin = [](std::string_view task, std::string_view status, std::string_view event) {
      checkin::Update(task, status, event);
    };
    tasks.push_back(GoRobust([li] { link::ConnectToMetrics(li); }));
  }

  // 10-12. Completion signals and the fan-out.
  auto aggregatorDone = std::make_shared<Chan<int>>(1);
  auto samplingDone = std::make_shared<Signal>(0);
  auto fan = pipeline::FanOut(in.queryEvents, kQueryEventQueueCapacity, s.BlockFanout ? 2 : 1,
                              s.BlockFanout ? 0 : 1);
  tasks.push_back(std::move(fan.task));

  // 13-14. The pipeline workers.
  auto statusQueue =
      std::make_shared<Chan<int>>(static_cast<size_t>(std::max<int64_t>(s.DigestQueueSize, 1)));
  auto connectionEvents = std::make_shared<tcp::ConnectionEventChan>(64);
  pipeline::WorkerInputs w;
  w.ticker = ticker.get();
  w.metricsInput = fan.outputs[0];
  w.samplingInput = fan.outputs[1];
  w.metricSamples = metricSamples;
  w.samples = samples;
  w.statusQueue = statusQueue;
  w.connectionEvents = connectionEvents;
  w.samplingDone = samplingDone;
  w.hostId = s.HostID;
  w.dryRun = s.DryRun;
  w.subsampleScale = d.SubsampleScale;
  w.disableDBMetrics = s.DisableDBMetrics;
  w.disableUserMetrics = s.DisableUserMetrics;
  w.disableCallerMetrics = s.DisableCallerMetrics;
  w.disableTagging = s.DisableTagging;
  w.digestMetrics = s.DigestMetrics;
  w.maxSampleSlots = s.MaxSampleSlots;
  for (auto& t : pipeline::StartWorkers(w)) tasks.push_back(std::move(t));

  // 17. The aggregator sender, or a drain in dry-run mode.
  if (!s.DryRun) {
    AggregatorSettings as{d.AggregatorURIs, s.AggrBinProto, std::string(kConfigName)};
    tasks.push_back(GoRobust([as, metricSamples, aggregatorDone] {
      SendToAggregator(as, *metricSamples, aggregatorDone.get());
    }));
  } else {
    tasks.push_back(DrainInBackground(metricSamples));
  }

  // 15. The capture, in the foreground.
  CaptureContext ctx;
  ctx.settings = &s;
  ctx.derived = &d;
  ctx.ticker = ticker.get();
  ctx.connectionEvents = connectionEvents;
  ctx.metricSamples = metricSamples.get();
  ctx.factory = in.factory;
  ctx.packetStats = pipeline::PacketStatsTask(metricSamples, s.HostID, s.DryRun, d.SubsampleScale);
  RunCapture(ctx);

  // Shutdown, strictly in this order.
  in.queryEvents->close();
  connectionEvents->close();
  samplingDone->waitClosed();
  statusQueue->close();
  if (samples) samples->close();
  linkStop->Close();
  if (samplesConsumerDone) samplesConsumerDone->waitClosed();
  ticker->Stop();
  Ticker* t = ticker.get();
  std::thread([t] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::vector<std::string> open;
    for (auto& [name, n] : t->DroppedDetails())
      if (name != "ticker") open.push_back(name);
    if (!open.empty()) {
      log::Printf("{} version {} exiting main. Some tickers didn't exit: [{}]", kConfigName,
                  kVersion, fmt::join(open, " "));
    } else {
      log::Printf("{} version {} exiting main. SendToAggregator didn't exit.", kConfigName,
                  kVersion);
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  ticker->FinishCh().waitClosed();
  metricSamples->close();
  if (!s.DryRun) aggregatorDone->recv();
  log::Printf("{} version {} exiting main", kConfigName, kVersion);
  if (queryLogOpen) queryLog.close();
  for (auto& task : tasks)
    if (task.joinable()) task.join();
}

}  // namespace qv::agent
