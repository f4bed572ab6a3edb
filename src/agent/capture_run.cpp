#include "agent/capture_run.h"

#include <thread>
#include <vector>

#include "capture/netdevice.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"

namespace qv::agent {

namespace {

void prepare(tcp::TcpConnectionSniffer& s, const CaptureContext& ctx) {
  s.ReportIncompletePayload(true);
  s.SetSyncMode(ctx.derived->CaptureMode);
  s.SetConnectionEvents(ctx.connectionEvents);
  s.SetStreamLengthLimit(
      static_cast<uint32_t>(std::max<int64_t>(ctx.settings->StreamLengthLimit, 0)));
}

uint32_t maxConn(const Settings& s) {
  return static_cast<uint32_t>(s.MaxConn);
}

// A sniffer of a device other than the last: when it ends, the whole process ends soon
// after, whatever the others do (with code 125 when a fault ended it).
void runBackgroundSniffer(tcp::TcpConnectionSniffer::Ptr sniffer, Ticker* ticker,
                          std::string device, uint32_t conns) {
  std::thread([sniffer, ticker, device, conns] {
    auto hold = ticker->DrySubscribe("sniffer.Run." + device);
    const bool normalEnd = sniffer->Run(conns);
    hold->Unsubscribe();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    log::Printf("Forcing exit from {} sniffer", device);
    std::fflush(nullptr);
    std::_Exit(normalEnd ? 0 : kPanicExitCode);
  }).detach();
}

}  // namespace

void StopCapture(std::atomic<bool>& stopRequested) {
  stopRequested.store(true);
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
    const bool normalEnd = (*sniffer)->Run(maxConn(s));
    if (!ctx.stopRequested->load()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return normalEnd;
  }
  if (!s.PcapHelper.empty()) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", kConfigName, s.PcapHelper);
    log::Fatal("error running helper: the capture helper is not supported by this build");
  }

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
        log::Fatal("error creating sniffer: " + sniffer.error().message);
      }
      if (n == 1 && !ipv6Error.empty())
        log::Warnf("could not sniff IPv6 traffic on {}: {}", kConfigName, ipv6Error);
      prepare(**sniffer, ctx);
      if (ctx.packetStats) {
        std::string name = "SamplePacketStats-" + ScrubMetricNameComponent(dev.Name);
        auto stats = ctx.packetStats;
        auto snifferPtr = *sniffer;
        Ticker* ticker = ctx.ticker;
        std::string devName = dev.Name;
        bool first = n == 1;
        GoRobust([stats, snifferPtr, ticker, name, devName, first] {
          auto sub = ticker->Subscribe(name);
          stats(devName, snifferPtr, sub->C(), first);
          sub->Unsubscribe();
        }).detach();
      }
      if (n < devices.size()) {
        runBackgroundSniffer(*sniffer, ctx.ticker, dev.Name, maxConn(s));
        continue;
      }
      auto hold = ctx.ticker->DrySubscribe("sniffer.Run." + dev.Name);
      const bool normalEnd = (*sniffer)->Run(maxConn(s));
      hold->Unsubscribe();
      return normalEnd;
    }
    if (!retry) return true;
  }
}

}  // namespace qv::agent
