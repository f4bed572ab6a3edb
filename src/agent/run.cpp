#include "agent/run.h"

#include <fmt/ranges.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/capture_run.h"
#include "agent/health.h"
#include "agent/no_traffic.h"
#include "agent/profiling.h"
#include "agent/startup.h"
#include "agent/test_faults.h"
#include "api/checkin.h"
#include "api/features.h"
#include "api/traffic.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"
#include "core/signals.h"
#include "core/ticker.h"
#include "link/metrics_link.h"
#include "mongo/op_slow_query.h"
#include "net/url.h"
#include "output/aggregator_address.h"
#include "pipeline/fanout.h"
#include "pipeline/workers.h"
#include "platform/lockfile.h"
#include "platform/service_notify.h"
#include "platform/supervisor.h"
#include "sampling/query_log.h"
#include "sampling/tag_gate.h"
#include "sampling/tasks.h"

namespace qv::agent {

namespace {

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
      fmt::join(d.AggregatorURIs, " "), net::RedactURL(s.APIURI));
}

// The effective configuration as the API keeps it: every option with its value, source
// and sensitive mark (sensitive values are replaced before they leave).
void reportConfig(api::Client& client, uint64_t host) {
  std::map<std::string, api::ConfigElem> options;
  for (auto& [name, cur] : AgentConfig().CurrentConfig())
    options[name] = api::ConfigElem{std::move(cur.Value), std::move(cur.Source), cur.Sensitive};
  if (auto r = client.Agents.ReportConfig(host, kConfigName, options); !r)
    log::Warnf("can't report config to API: {}", r.error());
}

// Registers the agent's features and starts their publication loop.
features::FeaturePtr initFeatures(Ticker& ticker, const Settings& s,
                                  std::shared_ptr<api::Client> client,
                                  std::vector<std::thread>& tasks) {
  auto queryMetrics = features::Register("Query Metrics", "On-host query metrics");
  queryMetrics->SetState(features::ServiceState::Initializing);
  features::Register("Query Samples", "Query samples")
      ->SetState(s.DisableSampling ? features::ServiceState::Disabled : features::ServiceState::Ok);
  auto sub = ticker.Subscribe("FeatureSendLoop");
  tasks.push_back(GoRobust([sub, client, host = s.HostID] {
    features::SendLoop(std::string(kConfigName), host, client->Agents, sub->C());
    sub->Unsubscribe();
  }));
  return queryMetrics;
}

// The aggregator sender's check-in state, started and exited by the sender itself.
CheckinHooks aggregatorCheckin() {
  auto state = std::make_shared<checkin::StatePtr>();
  CheckinHooks hooks;
  hooks.Start = [state](std::string_view name) {
    *state = checkin::StartWithTimeout(std::string(name), std::chrono::nanoseconds(0));
  };
  hooks.Exit = [state] {
    if (!*state) return;
    try {
      if (std::uncaught_exceptions() > 0) (*state)->Error("fault");
      (*state)->Exit();
    } catch (const std::exception& e) {
      log::Warnf("{}", e.what());
    }
  };
  return hooks;
}

// What the tasks share lives here, in the caller of runAgent, so that a fault while
// starting them (an allocation that fails) ends the process through RunSnifferAgent's
// handler while they still exist, instead of unwinding past running tasks.
struct RunState {
  std::unique_ptr<Ticker> ticker;
  sampling::QueryLog queryLog;
  std::vector<std::thread> tasks;
  Progress progress;
  CaptureContext ctx;
  std::shared_ptr<Signal> drained = std::make_shared<Signal>(0);
  std::thread startupReports;
};

int runAgent(RunInputs& in, RunState& state) {
  Settings& s = *in.settings;
  Derived& d = *in.derived;
  auto& ticker = state.ticker;
  auto& queryLog = state.queryLog;
  auto& tasks = state.tasks;
  auto& ctx = state.ctx;
  auto& progress = state.progress;

  // 1. One agent per host identity.
  platform::ProcessLock lock;
  if (!platform::IsSupervisorChild()) {
    auto l = platform::LockProcess(s.LockDir,
                                   platform::LockFileName(std::string(kConfigName), s.HostID));
    if (!l && l.error() == platform::kLockHeld) {
      std::fputs("another instance appears to be running\n", stderr);
      const std::string path = (std::filesystem::path(s.LockDir) /
                                platform::LockFileName(std::string(kConfigName), s.HostID))
                                   .string();
      const auto holder = platform::LockHolder(path);
      std::fputs(fmt::format("the lock file {} is held by {}: stop that instance first (each "
                             "host-id runs once per host)\n",
                             path, holder ? fmt::format("process {}", *holder) : "another process")
                     .c_str(),
                 stderr);
      std::fflush(stderr);
      log::WriteToLogOutput(log::FATAL, "another instance appears to be running");
      std::_Exit(kExitLocked);
    }
    // Not a running instance: a lock file this user cannot open is a start-up error.
    if (!l) log::Fatal(l.error());
    lock = std::move(*l);
  }

  // 2-4. Ticker, banner, signals.
  ticker = NewTicker(std::chrono::seconds(1), std::chrono::seconds(1));
  log::Printf("{}", bannerText(s, d));
  InjectTestFaults(*ticker);
  signals::SetHangupHandler([] {
    log::Reopen();
    log::Printf("hangup signal received: log output reopened");
  });
  std::shared_ptr<api::Client> client =
      d.API ? d.API : api::NewClient(s.APIURI, s.APIToken, nullptr);
  AgentSignalSettings signalSettings{std::string(kConfigName), std::string(kVersion), nullptr};
  signalSettings.sendShutdownEvent = [client, host = s.HostID](const std::string& message) {
    checkin::SendShutdownEvent(*client, host, message);
  };
  // A stop signal ends the capture; the shutdown below then flushes and drains
  // everything before the signal task ends the process.
  signalSettings.stopCapture = [stop = ctx.stopRequested] { StopCapture(*stop); };
  signalSettings.drained = state.drained;
  std::thread(HandleAgentSignals, std::move(signalSettings)).detach();


  // 7. The profiler, when asked for. It runs until the process ends.
  if (!s.Profiling.empty()) StartProfiler(s, client).detach();

  // 6. Query log and its flusher.
  if (!s.QueryLog.empty()) {
    if (!queryLog.Open(s.QueryLog, s.QueryLogBufferSize)) {
      log::Debugf("couldn't open {} to log queries", s.QueryLog);
    } else {
      auto sub = ticker->Subscribe("CsvWriter");
      tasks.emplace_back([sub, &queryLog] {
        while (sub->C().recv()) {
          if (auto st = queryLog.Flush(); !st)
            log::Debugf("couldn't flush the query log: {}", st.error());
        }
        sub->Unsubscribe();
      });
    }
  }

  // 5, 8. What the agent runs with as the API keeps it, the first check-in and the
  // startup event (unless nothing may leave) go out beside the capture: a slow service
  // must not hold it back. Joined last, after the drain: a stop signal ends the process
  // without waiting for them.
  checkin::Setup(std::string(kConfigName), std::string(kVersion), kBuildVersion, client);
  state.startupReports = std::thread([client, host = s.HostID, report = s.FetchConfig,
                                      dryRun = s.DryRun] {
    if (report) reportConfig(*client, host);
    if (!dryRun) {
      checkin::Send(host);
      checkin::SendStartupEvent(*client, host, kConfigName, kVersion);
    }
  });

  // 9. Metric samples and full-text samples. The metrics-agent link forwards the samples
  // and brings the server variables back; in dry-run mode the samples are drained.
  auto metricSamples = std::make_shared<Chan<Sample>>(400);
  std::shared_ptr<sampling::SamplesChan> samples;
  std::shared_ptr<Signal> samplesConsumerDone;
  auto linkStop = std::make_shared<link::StopHolder>();
  if (!s.DisableSampling)
    samples = std::make_shared<sampling::SamplesChan>(kQueryEventQueueCapacity / 10);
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
    li.metricsAgentUser = s.MetricsAgentUser;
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
  if (!s.DryRun) {
    auto checkinTicks = ticker->Subscribe("SendLoop");
    tasks.push_back(GoRobust([checkinTicks, token = s.APIToken, host = s.HostID] {
      checkin::SendLoop(token, host, checkinTicks->C());
      checkinTicks->Unsubscribe();
    }));
    auto trafficTicks = ticker->Subscribe("GetApiTraffic");
    tasks.push_back(GoRobust([trafficTicks, metricSamples, host = s.HostID] {
      auto state = checkin::StartWithTimeout("GetApiTraffic", std::chrono::nanoseconds(0));
      checkin::ExitOnReturn exitState(state);
      api::GetApiTraffic(*metricSamples, host, kConfigName, trafficTicks->C(), state.get());
      trafficTicks->Unsubscribe();
    }));
  }
  auto queryMetricsFeature = initFeatures(*ticker, s, client, tasks);
  auto fan = pipeline::FanOut(in.queryEvents, kQueryEventQueueCapacity, s.BlockFanout ? 2 : 1,
                              s.BlockFanout ? 0 : 1, progress.queries);
  tasks.push_back(std::move(fan.task));

  // 13. The status queue, and the tag queue with its task.
  auto statusQueue = std::make_shared<sampling::StatusChan>(
      static_cast<size_t>(std::max<int64_t>(s.DigestQueueSize, 1)));
  const sampling::ApiSinks api = sampling::ClientSinks(client);
  std::shared_ptr<pipeline::QueryTagChan> tagQueue;
  if (s.EnableQueryTags) {
    tagQueue = std::make_shared<pipeline::QueryTagChan>(pipeline::kQueryTagQueueCapacity);
    sampling::ProcessTagsSettings ts;
    ts.Lists = sampling::TagLists{d.TagAllow, d.TagDeny};
    ts.MaxTagSlots = s.MaxTagSlots;
    ts.HostID = s.HostID;
    ts.DryRun = s.DryRun;
    ts.AgentName = std::string(kConfigName);
    tasks.push_back(sampling::StartProcessTags(*ticker, tagQueue, metricSamples, api, ts));
  }

  // 14. The metrics, tracking and sampling workers.
  auto disableTagging = std::make_shared<std::atomic<bool>>(s.DisableTagging);
  sampling::TagGateSettings gate;
  gate.HostID = s.HostID;
  gate.MaxAvgDigestRate = s.MaxAvgDigestRate;
  gate.MaxSampleSlots = s.MaxSampleSlots;
  gate.AgentMetricName = std::string(kAgentMetricName);
  gate.DisableTagging = disableTagging;
  gate.CreateEvent = api.CreateEvent;
  auto connectionEvents = std::make_shared<tcp::ConnectionEventChan>(64);
  pipeline::WorkerInputs w;
  w.ticker = ticker.get();
  w.metricsInput = fan.outputs[0];
  w.metricSamples = metricSamples;
  w.tagQueue = tagQueue;
  w.connectionEvents = connectionEvents;
  w.hostId = s.HostID;
  w.dryRun = s.DryRun;
  w.subsampleScale = d.SubsampleScale;
  w.disableDBMetrics = s.DisableDBMetrics;
  w.disableUserMetrics = s.DisableUserMetrics;
  w.disableCallerMetrics = s.DisableCallerMetrics;
  w.disableTagging = disableTagging;
  w.newTagGate = sampling::NewTagRateGate(gate);
  w.digestMetrics = s.DigestMetrics;
  w.reporter = checkin::Reporter();
  for (auto& t : pipeline::StartWorkers(w)) tasks.push_back(std::move(t));

  sampling::SamplingTaskInputs si;
  si.ticker = ticker.get();
  si.events = fan.outputs[1];
  si.samples = samples;
  si.status = statusQueue;
  si.metricSamples = metricSamples;
  si.samplingDone = samplingDone;
  si.api = api;
  si.sampling.Chain = sampling::ChainSettings{s.SampleMinFamilyTime, s.SampleInterval,
                                              s.MaxSampleSlots, s.SampleRateLimit};
  si.sampling.Options = d.SampleFilters;
  si.sampling.HostID = s.HostID;
  si.sampling.DryRun = s.DryRun;
  si.sampling.MaxSampleLength = s.MaxSampleLength;
  si.sampling.MaxImportantSampleLength = s.MaxImportantSampleLength;
  si.sampling.Log = queryLog.IsOpen() ? &queryLog : nullptr;
  si.DigestQueueSize = s.DigestQueueSize;
  si.MaxQuerySlots = s.MaxQuerySlots;
  si.QueryObfuscation = s.QueryObfuscation;
  si.tracking.HostID = s.HostID;
  si.tracking.DryRun = s.DryRun;
  si.tracking.MaxAvgDigestRate = s.MaxAvgDigestRate;
  si.tracking.AutolimitDigestRate = s.AutolimitDigestRate;
  si.tracking.AgentMetricName = std::string(kAgentMetricName);
  for (auto& t : sampling::StartSamplingTasks(si)) tasks.push_back(std::move(t));

  // 17. The aggregator sender, or a drain in dry-run mode.
  if (!s.DryRun) {
    AggregatorSettings as{d.AggregatorURIs, s.AggrBinProto, std::string(kConfigName)};
    // What really went out feeds the first-sample line and the health report.
    as.OnSent = [&progress](std::span<const Observation> sent) { progress.SampleSent(sent); };
    as.OnNotSent = [&progress] { progress.SampleNotSent(); };
    tasks.push_back(GoRobust([as, metricSamples, aggregatorDone] {
      SendToAggregator(as, *metricSamples, aggregatorDone.get(), aggregatorCheckin());
    }));
  } else {
    tasks.push_back(DrainInBackground(metricSamples));
  }

  // The agent's account of itself: the service manager's status and heartbeat, the
  // periodic line, the quiet warning.
  {
    HealthSettings hs;
    hs.liveCapture = s.DumpFile.empty();
    hs.bindings = d.BindingAsGiven;
    hs.apiState = [dry = s.DryRun] {
      return dry ? std::string("off (dry run)") : checkin::LastOutcome();
    };
    auto healthTicks = ticker->Subscribe("ReportHealth");
    tasks.push_back(std::thread([healthTicks, &progress, hs = HealthTimings(hs)] {
      ReportHealth(healthTicks->C(), progress, hs);
      healthTicks->Unsubscribe();
    }));
  }

  // 15. The capture, in the foreground.
  ctx.settings = &s;
  ctx.derived = &d;
  ctx.ticker = ticker.get();
  ctx.connectionEvents = connectionEvents;
  ctx.metricSamples = metricSamples.get();
  ctx.factory = InjectFactoryFault(in.factory);
  ctx.progress = &progress;
  ctx.packetStats = pipeline::PacketStatsTask(metricSamples, s.HostID, s.DryRun, d.SubsampleScale);
  ctx.api = client;
  ctx.queryMetrics = queryMetricsFeature;
  auto watchdogStop = std::make_shared<Signal>(0);
  ctx.watchdogStop = watchdogStop;
  ctx.noTraffic = NoTrafficCallback(s, client);
  const bool captureEndedNormally = RunCapture(ctx);
  platform::NotifyStopping();

  // Shutdown, strictly in this order.
  in.queryEvents->close();
  watchdogStop->close();
  connectionEvents->close();
  samplingDone->waitClosed();
  statusQueue->close();
  if (samples) samples->close();
  // A connected link forwards what the samples queue still holds and then stops by itself;
  // its stop queue is closed after a grace period, for a link that has no peer to drain to,
  // so queued samples are not cut off by the stop.
  if (samples && samplesConsumerDone && !s.DryRun) {
    std::monostate drained;
    samplesConsumerDone->recvFor(drained, std::chrono::seconds(2));
  }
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
  queryLog.Close();
  for (auto& task : tasks)
    if (task.joinable()) task.join();
  // Everything went out. After a stop signal its task ends the process now.
  state.drained->close();
  if (ctx.stopRequested->load()) Signal(0).waitClosed();
  if (state.startupReports.joinable()) state.startupReports.join();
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
