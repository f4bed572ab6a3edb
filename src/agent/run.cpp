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
#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"
#include "core/signals.h"
#include "core/ticker.h"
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

// What the tasks share lives here, in the caller of runAgent, so that a fault while
// starting them (an allocation that fails) ends the process through RunSnifferAgent's
// handler while they still exist, instead of unwinding past running tasks.
struct RunState {
  std::unique_ptr<Ticker> ticker;
  QueryLogFile queryLog;
  std::vector<std::thread> tasks;
  CaptureContext ctx;
  std::shared_ptr<Signal> drained = std::make_shared<Signal>(0);
};

int runAgent(RunInputs& in, RunState& state) {
  Settings& s = *in.settings;
  Derived& d = *in.derived;
  auto& ticker = state.ticker;
  auto& queryLog = state.queryLog;
  auto& tasks = state.tasks;
  auto& ctx = state.ctx;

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
  ticker = NewTicker(std::chrono::seconds(1), std::chrono::seconds(1));
  log::Printf("{}", bannerText(s, d));
  InjectTestFaults(*ticker);
  AgentSignalSettings signalSettings{std::string(kConfigName), std::string(kVersion), nullptr};
  // A stop signal ends the capture; the shutdown below then flushes and drains
  // everything before the signal task ends the process.
  signalSettings.stopCapture = [stop = ctx.stopRequested] { StopCapture(*stop); };
  signalSettings.drained = state.drained;
  std::thread(HandleAgentSignals, std::move(signalSettings)).detach();

  // 6. Query log and its flusher.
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

  // 9. Metric samples and full-text samples. With no metrics-agent link in this build the
  // samples are drained in every mode.
  auto metricSamples = std::make_shared<Chan<Sample>>(400);
  std::shared_ptr<Chan<pipeline::QuerySamplePtr>> samples;
  std::shared_ptr<Signal> samplesConsumerDone;
  if (!s.DisableSampling) {
    samples = std::make_shared<Chan<pipeline::QuerySamplePtr>>(kQueryEventQueueCapacity / 10);
    samplesConsumerDone = std::make_shared<Signal>(0);
    tasks.push_back(DrainInBackground(samples, samplesConsumerDone));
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
  ctx.settings = &s;
  ctx.derived = &d;
  ctx.ticker = ticker.get();
  ctx.connectionEvents = connectionEvents;
  ctx.metricSamples = metricSamples.get();
  ctx.factory = InjectFactoryFault(in.factory);
  ctx.packetStats = pipeline::PacketStatsTask(metricSamples, s.HostID, s.DryRun, d.SubsampleScale);
  const bool captureEndedNormally = RunCapture(ctx);

  // Shutdown, strictly in this order.
  in.queryEvents->close();
  connectionEvents->close();
  samplingDone->waitClosed();
  statusQueue->close();
  if (samples) samples->close();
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
    // What the stuck tasks still held is lost: not a clean end.
    log::Warnf("{} version {} shutdown cut short after 4s; data still queued is lost", kConfigName,
               kVersion);
    std::fflush(nullptr);
    std::_Exit(kShutdownCutShortExitCode);
  }).detach();
  ticker->FinishCh().waitClosed();
  metricSamples->close();
  if (!s.DryRun) aggregatorDone->recv();
  log::Printf("{} version {} exiting main", kConfigName, kVersion);
  if (queryLogOpen) queryLog.close();
  for (auto& task : tasks)
    if (task.joinable()) task.join();
  // Everything went out. After a stop signal its task ends the process now.
  state.drained->close();
  if (ctx.stopRequested->load()) Signal(0).waitClosed();
  if (!captureEndedNormally) {
    log::Warnf("{} version {} exiting: a fault ended the capture", kConfigName, kVersion);
    return kPanicExitCode;
  }
  return 0;
}

}  // namespace

int RunSnifferAgent(RunInputs in) {
  RunState state;
  try {
    return runAgent(in, state);
  } catch (...) {
    PanicExit(std::current_exception());
  }
}

}  // namespace qv::agent
