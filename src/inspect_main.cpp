// qv-inspect: runs the agent's sniffer and MongoDB decoder over a capture file (or a live
// device) and prints what the agent would see: one JSON line per query event, or a
// per-digest summary.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "agent/limits.h"
#include "capture/netdevice.h"
#include "core/config.h"
#include "core/log.h"
#include "mongo/digest_levels.h"
#include "mongo/handler_factory.h"
#include "mongo/inspect_report.h"
#include "mongo/digest_query.h"
#include "mongo/op_slow_query.h"
#include "mongo/wire_validators.h"
#include "tcp/sniffer.h"

extern char** environ;

namespace {

using namespace qv;

struct InspectSettings {
  std::string DumpFile;
  std::string Binding = "0.0.0.0:27017";
  std::string CaptureDevice;
  std::string Format = "jsonl";
  std::string CaptureMode = "sync";
  bool SupportIPv6 = true;
  int64_t VlanLevel = 0;
  int64_t VlanID = 0;
  int64_t MaxConn = 4000;
  int64_t CaptureSnaplen = 65535;
  int64_t CaptureBuflen = 16 * 1024 * 1024;
  int64_t MaxDigestLength = 2048;
  int64_t MaxImportantSampleLength = 16384;
  std::chrono::nanoseconds SlowQueryTime = std::chrono::seconds(1);
  std::string DigestSort = "aggressive";
  std::string DigestStrip = "aggressive";
  int64_t LogLevel = log::ERROR;
};

std::atomic<tcp::TcpConnectionSniffer*> gRunning{nullptr};

void onInterrupt(int) {
  if (auto* s = gRunning.load()) s->BreakLoop();
}

int fail(const std::string& text) {
  std::cerr << "qv-inspect: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  InspectSettings s;
  config::Config cfg;
  cfg.Name = "qv-inspect";
  cfg.Version = "1.0";
  cfg.Synopsis = "Decodes the MongoDB traffic of a capture file or device into query events";
  cfg.EnvPrefix = "QV_";
  cfg.ConfigFileStrict = false;
  cfg.Init();
  cfg.Add(&s.DumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&s.Binding, "binding", "Server endpoints to monitor, such as 127.0.0.1:27017");
  cfg.Add(&s.CaptureDevice, "capture-device", "Capture live on this device (needs capture rights)");
  cfg.Add(&s.Format, "format", "Output: jsonl (one line per event) or table (per digest)");
  cfg.Add(&s.CaptureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&s.SupportIPv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&s.VlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&s.VlanID, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&s.MaxConn, "max-conn", "Track at most this many connections");
  cfg.Add(&s.CaptureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&s.CaptureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&s.MaxDigestLength, "max-digest-length", "Max length [truncation] for query digests");
  cfg.Add(&s.MaxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&s.SlowQueryTime, "slow-query-time", "Flag queries slower than this as slow");
  cfg.Add(&s.DigestSort, "digest-sort", "Digest sort level: none, polite, aggressive, everything");
  cfg.Add(&s.DigestStrip, "digest-strip",
          "Digest strip level: none, polite, aggressive, everything");
  cfg.Add(&s.LogLevel, "log-level", "Log level (0 disabled ... 6 debug) on standard error");

  config::Sources src;
  for (int i = 1; i < argc; ++i) src.Args.emplace_back(argv[i]);
  for (char** e = environ; e && *e; ++e) src.Environ.emplace_back(*e);
  auto parsed = cfg.Parse(src);
  if (!parsed) return fail(parsed.error());
  if (*parsed) {
    std::cout << **parsed;
    return 0;
  }

  for (auto [name, value] : {std::pair<std::string_view, int64_t>{"max-conn", s.MaxConn},
                             {"capture-snaplen", s.CaptureSnaplen},
                             {"capture-buflen", s.CaptureBuflen}})
    if (auto st = agent::CheckOptionValue(name, value, cfg.SourceOf(name)); !st)
      return fail(st.error());

  log::SetLevel(static_cast<int>(s.LogLevel));
  auto sort = mongo::ParseDigestLevel(s.DigestSort);
  auto strip = mongo::ParseDigestLevel(s.DigestStrip);
  if (!sort || !strip)
    return fail("digest-sort and digest-strip take none, polite, aggressive or everything");
  mongo::SetLevels(*sort, *strip);
  mongo::SetMaxDigestLength(s.MaxDigestLength);
  mongo::SetMaxImportantSampleLength(s.MaxImportantSampleLength);
  mongo::SetSlowQueryTime(s.SlowQueryTime);
  auto mode = tcp::ParseCapSyncMode(s.CaptureMode);
  if (!mode) return fail("capture-mode takes auto, async or sync");
  bool table = s.Format == "table";
  if (!table && s.Format != "jsonl") return fail("format takes jsonl or table");
  if (s.DumpFile.empty() == s.CaptureDevice.empty())
    return fail("give exactly one of --dump-file and --capture-device");

  auto events = std::make_shared<QueryEventChan>(kQueryEventQueueCapacity);
  auto factory = mongo::NewHandlerFactory(events);
  std::expected<tcp::TcpConnectionSniffer::Ptr, tcp::SnifferError> sniffer;
  if (!s.DumpFile.empty()) {
    sniffer = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
        s.DumpFile, s.Binding, s.SupportIPv6, static_cast<int>(s.VlanLevel),
        static_cast<int>(s.VlanID), true, 0, nullptr, factory);
  } else {
    auto dev = capture::DenormalizeBindings(s.Binding, s.SupportIPv6, false, s.CaptureDevice);
    if (dev.Err) return fail(*dev.Err);
    sniffer = tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(
        dev, static_cast<int>(s.CaptureBuflen), static_cast<int>(s.CaptureSnaplen), 100,
        s.SupportIPv6, static_cast<int>(s.VlanLevel), static_cast<int>(s.VlanID), 1, nullptr,
        factory);
  }
  if (!sniffer) return fail(sniffer.error().message);
  (*sniffer)->SetSyncMode(*mode);

  mongo::DigestSummary summary;
  std::thread consumer([&] {
    std::string line;
    while (auto evt = events->recv()) {
      if (table) {
        summary.Add(**evt);
        continue;
      }
      line = mongo::EventJSONLine(**evt);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  });

  gRunning = sniffer->get();
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  (*sniffer)->Run(static_cast<uint32_t>(s.MaxConn));
  gRunning = nullptr;
  sniffer->reset();  // ends every connection, flushing what is still pending
  events->close();
  consumer.join();
  if (table) std::fputs(summary.Table().c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
