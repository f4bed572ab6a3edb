#include "agent/capture_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "capture/netdevice.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"
#include "core/signals.h"
#include "core/strconv.h"
#include "platform/service_notify.h"
#include "tcp/dump_helper.h"

namespace qv::agent {

namespace {

// The statistics task's view of a device: its sniffer's counters and the sniffers'
// shared byte totals.
pipeline::PacketStatsSource snifferPacketStats(tcp::TcpConnectionSniffer::Ptr sniffer) {
  pipeline::PacketStatsSource src;
  src.GetPacketStats = [sniffer] { return sniffer->GetPacketStats(); };
  src.GetGlobalStats = [] { return tcp::GetGlobalStats(); };
  return src;
}

void prepare(tcp::TcpConnectionSniffer& s, const CaptureContext& ctx) {
  s.ReportIncompletePayload(true);
  s.SetSyncMode(ctx.derived->CaptureMode);
  s.SetConnectionEvents(ctx.connectionEvents);
  s.SetStreamLengthLimit(
      static_cast<uint32_t>(std::max<int64_t>(ctx.settings->StreamLengthLimit, 0)));
}

void announce(const CaptureContext& ctx, const tcp::TcpConnectionSniffer::Ptr& sniffer,
              std::string what, bool last) {
  if (!ctx.progress) return;
  ctx.progress->AddSource(sniffer, fmt::format("{} with filter [{}]", what, sniffer->FilterText()));
  if (last) ctx.progress->LogCapturing();
}

uint32_t maxConn(const Settings& s) {
  return static_cast<uint32_t>(s.MaxConn);
}

// Ends the process when an orderly shutdown did not finish in time: what was still queued
// is lost, which the exit code and the warning say.
[[noreturn]] void exitCutShort(std::string_view why) {
  log::Warnf("{} version {} {}; shutdown cut short, data still queued is lost", kConfigName,
             kVersion, why);
  std::fflush(nullptr);
  std::_Exit(kShutdownCutShortExitCode);
}

// A sniffer of a device other than the last: when it ends, the whole process ends. The
// other captures are stopped so that the run sequence flushes and drains as after any
// capture end; should that not finish within 10 seconds, the process ends anyway (with
// code 125 when a fault ended the capture, else with the cut-short code).
void runBackgroundSniffer(tcp::TcpConnectionSniffer::Ptr sniffer, Ticker* ticker,
                          std::string device, uint32_t conns) {
  std::thread([sniffer, ticker, device, conns] {
    auto hold = ticker->DrySubscribe("sniffer.Run." + device);
    const bool normalEnd = sniffer->Run(conns);
    hold->Unsubscribe();
    tcp::nukeAllSniffers();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    log::Printf("Forcing exit from {} sniffer", device);
    if (!normalEnd) {
      std::fflush(nullptr);
      std::_Exit(kPanicExitCode);
    }
    exitCutShort("forcing exit from " + device + " sniffer");
  }).detach();
}

// The first live device: the capture's check-in state, mirrored by "Query Metrics", and
// the warning event when IPv6 capture had to be given up.
void startCaptureState(CaptureContext& ctx, const Settings& s, const std::string& ipv6Error) {
  if (!ctx.pcapState) {
    ctx.pcapState = checkin::StartWithTimeout("Pcap", std::chrono::nanoseconds(0));
    if (ctx.queryMetrics) ctx.queryMetrics->MirrorCheckin(*ctx.pcapState);
  }
  if (ipv6Error.empty()) return;
  log::Warnf("could not sniff IPv6 traffic on {}: {}", kConfigName, ipv6Error);
  if (!ctx.api) return;
  auto event =
      api::NewEvent(s.HostID, "IPv6 capture failed", "warn",
                    fmt::format("could not sniff IPv6 traffic on {}: {}", kConfigName, ipv6Error));
  std::thread([client = ctx.api, event] { (void)client->Events.Create(event); }).detach();
}

// The network watchdog, started with the first capture device.
void startWatchdog(const CaptureContext& ctx) {
  std::vector<std::string> devices;
  if (!ctx.settings->CaptureDevice.empty()) devices.push_back(ctx.settings->CaptureDevice);
  tcp::WatchdogCheckin health;
  std::function<void()> inactivity;
  if (auto state = ctx.pcapState) {
    health.ok = [state] { state->Ok(); };
    health.failing = [state] { state->Error(""); };
  }
  if (ctx.noTraffic) {
    // The event's id goes into the capture's state, and the check-in goes out at once.
    inactivity = [report = ctx.noTraffic, state = ctx.pcapState, host = ctx.settings->HostID] {
      std::string eventId = report();
      if (state) state->Error(eventId);
      checkin::Send(host);
    };
  }
  tcp::WatchdogRuntime runtime;
  runtime.minute = tcp::WatchdogMinute();
  // The watchdog's forced exit comes only when the shutdown it started has not finished.
  runtime.exitProcess = [] { exitCutShort("forced exit by the network watchdog"); };
  std::thread(tcp::Watchdog, std::move(devices), ctx.derived->BindingAsGiven, ctx.derived->IPv6,
              ctx.watchdogStop, std::move(health), std::move(inactivity), runtime)
      .detach();
}

// A device the operator named must exist: running on without it would capture nothing
// while looking healthy. Ends the start (exit 1) naming it.
void requireNamedDevice(const std::string& name) {
  if (name.empty() || name == capture::kAnyDevice || name == capture::kTestDevice) return;
  auto all = capture::NetworkDevices();
  if (!all) return;  // cannot tell; opening it will
  if (std::find(all->begin(), all->end(), name) != all->end()) return;
  log::Fatal(fmt::format("capture device {} does not exist (devices: {})", strconv::Quote(name),
                         fmt::join(*all, " ")));
}

// The capture library's open errors do not always say which device they are about.
std::string namingDevice(const std::string& error, const std::string& device) {
  if (error.find(device) != std::string::npos) return error;
  return fmt::format("{} (capture device {})", error, strconv::Quote(device));
}

}  // namespace

void StopCapture(std::atomic<bool>& stopRequested) {
  if (!stopRequested.exchange(true)) platform::NotifyStopping();
  tcp::nukeAllSniffers();
}

bool RunCapture(CaptureContext& ctx) {
  const Settings& s = *ctx.settings;
  if (ctx.stopRequested->load()) return true;
  if (!s.DumpFile.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", kConfigName, s.DumpFile);
    auto sniffer = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
        s.DumpFile, s.Binding, ctx.derived->IPv6, static_cast<int>(s.VlanLevel),
        static_cast<int>(s.VlanID), true, static_cast<int>(s.CaptureSubsampling), nullptr,
        ctx.factory);
    if (!sniffer) log::Fatal("error creating sniffer: " + sniffer.error().message);
    prepare(**sniffer, ctx);
    checkin::Update("sniffer.Run", checkin::kStarted, "");
    announce(ctx, *sniffer, "capture file " + s.DumpFile, true);
    const bool normalEnd = (*sniffer)->Run(maxConn(s));
    checkin::Update("sniffer.Run", checkin::kExited, "");
    if (!ctx.stopRequested->load()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return normalEnd;
  }
  if (!s.PcapHelper.empty()) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", kConfigName, s.PcapHelper);
    auto sniffer = tcp::NewTcpDumpHelper(s.PcapHelper, s.Binding, s.CaptureBuflen,
                                         static_cast<int>(s.CaptureSnaplen), ctx.derived->IPv6,
                                         static_cast<int>(s.VlanLevel), static_cast<int>(s.VlanID),
                                         static_cast<int>((s.CaptureSubsampling << 8) | 1), nullptr,
                                         ctx.factory, [] { signals::SelfInterrupt(); });
    if (!sniffer) log::Fatal("error running helper: " + sniffer.error().message);
    prepare(**sniffer, ctx);
    checkin::Update("sniffer.Run", checkin::kStarted, "");
    announce(ctx, *sniffer, "capture helper " + s.PcapHelper, true);
    const bool normalEnd = (*sniffer)->Run(maxConn(s));
    checkin::Update("sniffer.Run", checkin::kExited, "");
    if (!ctx.stopRequested->load()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return normalEnd;
  }

  requireNamedDevice(s.CaptureDevice);
  std::string ipv6Error;
  for (;;) {
    auto candidates =
        capture::GetCaptureDevices(s.CaptureDevice, s.Binding, ctx.derived->IPv6, false);
    log::Printf("Capture devices ({}) can be: {}", candidates.size(),
                capture::DevicesString(candidates));
    std::vector<capture::Netdevice> devices;
    for (auto& d : candidates)
      if (!d.Err && !d.Binds.empty()) devices.push_back(d);
    if (devices.size() != candidates.size()) {
      if (!devices.empty()) {
        log::Printf("Capture devices ({}) will be: {}", devices.size(),
                    capture::DevicesString(devices));
      } else {
        log::Printf("No capture device matched binding={}", s.Binding);
        if (!s.DryRun) std::this_thread::sleep_for(ctx.noDeviceWait);
      }
    }
    if (devices.empty() || ctx.stopRequested->load()) return true;

    bool retry = false;
    for (size_t i = 0; i < devices.size(); ++i) {
      const auto& dev = devices[i];
      const size_t n = i + 1;
      log::Printf("creating {} sniffer agent for device {} of {}: {}", kConfigName, n,
                  devices.size(), dev.String());
      auto sniffer = tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(
          dev, static_cast<int>(s.CaptureBuflen), static_cast<int>(s.CaptureSnaplen),
          static_cast<int>(s.CaptureTimeout), ctx.derived->IPv6, static_cast<int>(s.VlanLevel),
          static_cast<int>(s.VlanID), static_cast<int>((s.CaptureSubsampling << 8) | 1), nullptr,
          ctx.factory);
      if (!sniffer) {
        if (sniffer.error().IPv6issue && ctx.derived->IPv6 && n == 1) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: {}",
                     sniffer.error().message);
          ctx.derived->IPv6 = false;
          ipv6Error = sniffer.error().message;
          retry = true;
          break;
        }
        log::Fatal("error creating sniffer: " + namingDevice(sniffer.error().message, dev.Name));
      }
      if (n == 1) startCaptureState(ctx, s, ipv6Error);
      if (n == 1 && ctx.watchdogStop) startWatchdog(ctx);
      prepare(**sniffer, ctx);
      announce(ctx, *sniffer, dev.String(), n == devices.size());
      if (ctx.packetStats) {
        std::string name = "SamplePacketStats-" + ScrubMetricNameComponent(dev.Name);
        auto stats = ctx.packetStats;
        auto snifferPtr = *sniffer;
        Ticker* ticker = ctx.ticker;
        std::string devName = dev.Name;
        bool first = n == 1;
        GoRobust([stats, snifferPtr, ticker, name, devName, first] {
          checkin::TaskScope reported(name);
          auto sub = ticker->Subscribe(name);
          stats(devName, snifferPacketStats(snifferPtr), sub->C(), first);
          sub->Unsubscribe();
        }).detach();
      }
      if (n == 1) checkin::Update("sniffer.Run", checkin::kStarted, "");
      if (n < devices.size()) {
        runBackgroundSniffer(*sniffer, ctx.ticker, dev.Name, maxConn(s));
        continue;
      }
      auto hold = ctx.ticker->DrySubscribe("sniffer.Run." + dev.Name);
      const bool normalEnd = (*sniffer)->Run(maxConn(s));
      checkin::Update("sniffer.Run", checkin::kExited, "");
      hold->Unsubscribe();
      return normalEnd;
    }
    if (!retry) return true;
  }
}

}  // namespace qv::agent
