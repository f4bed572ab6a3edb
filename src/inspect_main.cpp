// qv-inspect: runs the agent's sniffer and MongoDB decoder over a capture file (or a live
// device) and prints what the agent would see: one JSON line per query event, or a
// query report (summary and per-group statistics) as a table, CSV, JSON or HTML.
#include <fmt/format.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/limits.h"
#include "capture/netdevice.h"
#include "capture/openlive.h"
#include "capture/server_ports.h"
#include "core/chan.h"
#include "core/config.h"
#include "core/level_option.h"
#include "core/log.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"
#include "mongo/handler_factory.h"
#include "mongo/inspect_report.h"
#include "mongo/op_slow_query.h"
#include "mongo/wire_validators.h"
#include "platform/processors.h"
#include "report/aggregation.h"
#include "report/csv_render.h"
#include "report/html_render.h"
#include "report/json_render.h"
#include "report/packet_tally.h"
#include "report/table_render.h"
#include "tcp/sniffer.h"

extern char** environ;

namespace {

using namespace qv;

struct InspectSettings {
  std::string DumpFile;
  std::string Binding = "0.0.0.0:27017";
  std::string CaptureDevice;
  std::string Format = "jsonl";
  std::string GroupBy = "digest";
  std::string Sort = "total";
  int64_t Top = 0;
  std::chrono::nanoseconds Interval{0};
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
  // Like the agent: decoding and the consumer share one processor unless told otherwise.
  // Two threads handing every event across processors pay more in moving the event's
  // memory between their caches than they gain by running side by side.
  int64_t NumProcs = 1;
};

std::atomic<tcp::TcpConnectionSniffer*> gRunning{nullptr};

void onInterrupt(int) {
  if (auto* s = gRunning.load()) s->BreakLoop();
}

int fail(const std::string& text) {
  std::cerr << "qv-inspect: " << text << "\n";
  return 1;
}

// How far the capture library has read into `path`: the offset of this process's
// descriptor open on it (from /proc), or -1 when none is found.
int64_t readOffset(const std::filesystem::path& path) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  if (ec) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkErr;
    if (std::filesystem::read_symlink(entry.path(), linkErr) != target || linkErr) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    int64_t pos = -1;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return -1;
}

// On a terminal, one status line rewritten twice a second while a capture file is read:
// packets taken so far, bytes read and the share of the file.
class ProgressLine {
 public:
  ProgressLine(std::string file, tcp::TcpConnectionSniffer* sniffer)
      : file_(std::move(file)), sniffer_(sniffer) {
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) size_ = st.st_size;
    thread_ = std::thread([this] { loop(); });
  }
  ~ProgressLine() {
    stop_.close();
    thread_.join();
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  void loop() {
    std::monostate unused;
    while (stop_.recvUntil(unused, std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(500)) != RecvStatus::Closed) {
      uint64_t packets = 0;
      if (auto st = sniffer_->GetPacketStats()) packets = st->Captured;
      const int64_t pos = readOffset(file_);
      std::string line = fmt::format("\r{} packets", packets);
      if (pos >= 0) {
        line += fmt::format(", {:.1f} MB read", static_cast<double>(pos) / 1e6);
        if (size_ > 0)
          line += fmt::format(" ({:.0f}% of the file)",
                              100.0 * static_cast<double>(std::min<int64_t>(pos, size_)) /
                                  static_cast<double>(size_));
      }
      std::fputs((line + "\033[K").c_str(), stderr);
      shown_ = true;
    }
  }

  std::string file_;
  tcp::TcpConnectionSniffer* sniffer_;
  int64_t size_ = 0;
  Signal stop_{0};
  bool shown_ = false;
  std::thread thread_;
};

// Lists the busiest server ports of a capture whose traffic missed the binding.
std::string bindingHint(const std::string& file, const std::string& binding) {
  std::string text = fmt::format("nothing in {} matched the binding {}", file, binding);
  auto ports = capture::BusiestServerPorts(file, 5);
  if (!ports || ports->empty()) return text + "; the capture holds no TCP traffic";
  text += "; the busiest TCP server ports in it are:";
  for (const auto& p : *ports) text += fmt::format(" {} ({} packets),", p.Port, p.Packets);
  text.back() = '.';
  text += fmt::format(" Give one with --binding=0.0.0.0:{}", ports->front().Port);
  return text;
}

// The binding's first item that is not HOST:PORT with a port of 1 to 65535, as a sentence
// naming it and the fix; empty when every item is one.
std::string bindingProblem(const std::string& binding) {
  const std::string fix = "give --binding=HOST:PORT, for example --binding=127.0.0.1:27017";
  if (binding.empty()) return "no server to decode: " + fix;
  size_t start = 0;
  while (start <= binding.size()) {
    size_t end = binding.find(',', start);
    if (end == std::string::npos) end = binding.size();
    const std::string item = binding.substr(start, end - start);
    const size_t colon = item.rfind(':');
    const std::string port = colon == std::string::npos ? "" : item.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    if (colon == std::string::npos || colon == 0 || !digits || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
      return fmt::format("binding item \"{}\" names no server port: {}", item, fix);
    start = end + 1;
  }
  return "";
}

// Why a capture source did not open, and what to do: the library's status numbers for
// missing rights and a missing device, and an unreadable capture file.
std::string openLiveHint(const std::string& device, const std::string& error) {
  if (error.find("(errnum=-8)") != std::string::npos ||
      error.find("ermission denied") != std::string::npos ||
      error.find("not permitted") != std::string::npos)
    return fmt::format(
        "; permission denied: capturing on {} needs root or the CAP_NET_RAW and CAP_NET_ADMIN "
        "capabilities: run qv-inspect with sudo, or read a capture file with --dump-file",
        device);
  if (error.find("(errnum=-5)") != std::string::npos)
    return fmt::format("; there is no network device {}: see ip link for the host's devices",
                       device);
  return "";
}

// Why a capture file could not be read to its end (a copy cut short, a file still being
// written), or nothing when every record is whole. The sniffer stops quietly at such a
// point, so the file is walked once more, reading only the record headers' lengths.
std::optional<std::string> captureFileEndsEarly(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return std::nullopt;  // the open failure was reported already
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(p, &header, &data)) == 1) {
  }
  std::optional<std::string> out;
  if (rc == PCAP_ERROR) out = pcap_geterr(p);
  pcap_close(p);
  return out;
}

// What the report shows and how: the parsed output options.
struct ReportChoice {
  std::string format;
  report::GroupBy groupBy = report::GroupBy::Digest;
  report::SortKey sort = report::SortKey::Total;
  std::size_t top = 0;
};

std::string renderReport(const report::Report& r, const std::string& format) {
  if (format == "csv") return report::RenderCsv(r);
  if (format == "json") return report::RenderJson(r) + "\n";
  if (format == "html") return report::RenderHtml(r);
  return report::RenderTable(r);
}

// The lines a terminal on standard output shows, or 0 when it is not a terminal.
int terminalRows() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

// Counts the connections a sniffer opens; it reports them on a queue that must be drained.
class ConnectionCounter {
 public:
  ConnectionCounter() : thread_([this] { loop(); }) {}
  ~ConnectionCounter() {
    events_->close();
    thread_.join();
  }
  std::shared_ptr<tcp::ConnectionEventChan> Events() const { return events_; }
  uint64_t Opened() const { return opened_.load(std::memory_order_relaxed); }

 private:
  void loop() {
    while (auto ev = events_->recv())
      if (*ev == tcp::ConnOpenSyn || *ev == tcp::ConnOpenNoSyn)
        opened_.fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<tcp::ConnectionEventChan> events_ =
      std::make_shared<tcp::ConnectionEventChan>(64);
  std::atomic<uint64_t> opened_{0};
  std::thread thread_;
};

// Takes every event off the queue into the report (or prints it as a JSON line). With an
// interval, the report so far is printed each time it passes: redrawn in place on a
// terminal, one block after the other otherwise.
class Consumer {
 public:
  Consumer(const ReportChoice& choice, std::chrono::nanoseconds slowTime,
           std::chrono::nanoseconds interval, std::shared_ptr<QueryEventChan> events,
           std::shared_ptr<const report::PacketCounts> packets, const ConnectionCounter* conns)
      : choice_(choice),
        interval_(interval),
        events_(std::move(events)),
        packets_(std::move(packets)),
        conns_(conns),
        onTerminal_(::isatty(STDOUT_FILENO)) {
    if (choice_.format != "jsonl") report_.emplace(choice_.groupBy, slowTime);
    thread_ = std::thread([this] { loop(); });
  }
  // Waits for the queue to close and be drained.
  void Join() { thread_.join(); }
  // The final report; only after Join.
  void PrintFinal() {
    if (!report_) return;
    if (interval_.count() > 0 && onTerminal_) std::fputs("\033[H\033[2J", stdout);
    const std::string text = renderReport(build(choice_.top), choice_.format);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

 private:
  report::Report build(std::size_t top) {
    const auto packets = packets_->Read();
    return report_->Build({packets.First, packets.Last, packets.Packets, conns_->Opened()},
                          choice_.sort, top);
  }

  void take(const std::vector<QueryEventPtr>& run) {
    for (const QueryEventPtr& evt : run) {
      if (report_) {
        report_->Add(*evt);
        continue;
      }
      line_ = mongo::EventJSONLine(*evt);
      line_ += '\n';
      std::fwrite(line_.data(), 1, line_.size(), stdout);
    }
  }

  void draw() {
    std::size_t top = choice_.top;
    std::string text;
    if (onTerminal_) {
      // Like top: the rows that fit below the summary, on a cleared screen.
      if (const int rows = terminalRows(); rows > 12) {
        const auto fit = static_cast<std::size_t>(rows - 12);
        top = top == 0 ? fit : std::min(top, fit);
      }
      text = "\033[H\033[2J";
    }
    text += renderReport(build(top), choice_.format);
    if (!onTerminal_ && choice_.format == "table") text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void loop() {
    std::vector<QueryEventPtr> run;
    if (interval_.count() <= 0) {
      // Events are taken in runs, waiting a moment for a short run to grow, so the decoder
      // does not wake this thread for every event.
      while (events_->recvBatch(run, 256, std::chrono::milliseconds(2)) == RecvStatus::Ok) {
        take(run);
        run.clear();
      }
      return;
    }
    auto next = std::chrono::steady_clock::now() + interval_;
    for (;;) {
      QueryEventPtr first;
      const RecvStatus st = events_->recvUntil(first, next);
      if (st == RecvStatus::Closed) return;
      if (st == RecvStatus::Ok) {
        run.push_back(std::move(first));
        events_->tryRecvBatch(run, 255);
        take(run);
        run.clear();
      }
      if (std::chrono::steady_clock::now() >= next) {
        draw();
        next += interval_;
      }
    }
  }

  ReportChoice choice_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<QueryEventChan> events_;
  std::shared_ptr<const report::PacketCounts> packets_;
  const ConnectionCounter* conns_;
  bool onTerminal_;
  std::optional<report::Aggregation> report_;
  std::string line_;
  std::thread thread_;
};

// Opens the capture source with a packet tally in front of the sniffer.
std::expected<tcp::TcpConnectionSniffer::Ptr, tcp::SnifferError> openSniffer(
    const InspectSettings& s, tcp::TcpConnectionHandlerFactory factory,
    std::shared_ptr<report::PacketCounts> packets) {
  std::unique_ptr<capture::Pcap> handle;
  capture::Netdevice dev;
  if (!s.DumpFile.empty()) {
    auto opened = capture::Pcap::OpenOffline(s.DumpFile);
    if (!opened)
      return std::unexpected(tcp::SnifferError{
          fmt::format("OpenOffline({},nil) failed: {}; give a readable capture file as "
                      "tcpdump -w writes it (pcap or pcapng)",
                      s.DumpFile, opened.error())});
    handle = std::move(*opened);
    dev = capture::DenormalizeBindings(s.Binding, s.SupportIPv6, false, capture::kTestDevice);
  } else {
    dev = capture::DenormalizeBindings(s.Binding, s.SupportIPv6, false, s.CaptureDevice);
    if (dev.Err) return std::unexpected(tcp::SnifferError{*dev.Err});
    auto opened = capture::CustomPcapOpenLive(dev.Name, static_cast<int>(s.CaptureBuflen),
                                              static_cast<int>(s.CaptureSnaplen), false, 100);
    if (!opened)
      return std::unexpected(
          tcp::SnifferError{fmt::format("Openlive({}) failed: {}{}", dev.Name, opened.error(),
                                        openLiveHint(dev.Name, opened.error()))});
    handle = std::move(*opened);
  }
  auto counted = std::make_unique<report::PacketTally>(
      std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(handle)), std::move(packets));
  return tcp::TcpConnectionSniffer::NewWithGenerator(
      std::move(counted), dev, s.SupportIPv6, static_cast<int>(s.VlanLevel),
      static_cast<int>(s.VlanID), true, 0, nullptr, std::move(factory));
}

}  // namespace

int main(int argc, char** argv) {
  InspectSettings s;
  config::Config cfg;
  cfg.Name = "qv-inspect";
  cfg.Version = "1.0";
  cfg.Synopsis =
      "a tool that decodes the MongoDB traffic of a capture file or device into the query "
      "events the agent would see";
  cfg.EnvPrefix = "QV";
  cfg.ConfigFileStrict = false;
  cfg.Init();
  cfg.Add(&s.DumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&s.Binding, "binding", "Server endpoints to monitor, such as 127.0.0.1:27017");
  cfg.Add(&s.CaptureDevice, "capture-device", "Capture live on this device (needs capture rights)");
  cfg.Add(&s.Format, "format",
          "Output: jsonl (one line per event), or a query report as table, csv, json or html");
  cfg.Add(&s.GroupBy, "group-by", "Report one row per digest, namespace, user or client");
  cfg.Add(&s.Sort, "sort", "Order the report's rows by total (time), count, p99 or errors");
  cfg.Add(&s.Top, "top", "Report only the first N rows (0: every row)");
  cfg.Add(&s.Interval, "interval",
          "On a capture device, print the report so far at this interval (0: only at the end)");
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
  cfg.Add(&s.NumProcs, "num-procs",
          "Maximum number of processor threads that may run the decoding at the same time "
          "(0: no limit)");
  cfg.Add(std::make_unique<config::LevelValue>(&s.LogLevel), "log-level",
          "Log level on standard error (DISABLED, FATAL, ... DEBUG, or 0 ... 6)");
  cfg.Group("Input",
            {"dump-file", "capture-device", "binding", "support-ipv6", "vlan-level", "vlan-id",
             "capture-snaplen", "capture-buflen", "capture-mode", "max-conn", "num-procs"});
  cfg.Group("Output", {"format", "group-by", "sort", "top", "interval", "log-level"});
  cfg.Group("Query digests", {"max-digest-length", "max-important-sample-length", "slow-query-time",
                              "digest-sort", "digest-strip"});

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
  if (auto limited = platform::LimitProcessors(s.NumProcs); !limited)
    log::Warnf("num-procs {}: cannot limit processors: {}", s.NumProcs, limited.error());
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
  ReportChoice choice{s.Format};
  if (s.Format != "jsonl" && s.Format != "table" && s.Format != "csv" && s.Format != "json" &&
      s.Format != "html")
    return fail(fmt::format("format takes jsonl, table, csv, json or html, not \"{}\"", s.Format));
  if (auto g = report::ParseGroupBy(s.GroupBy)) {
    choice.groupBy = *g;
  } else {
    return fail(
        fmt::format("group-by takes digest, namespace, user or client, not \"{}\"", s.GroupBy));
  }
  if (auto k = report::ParseSortKey(s.Sort)) {
    choice.sort = *k;
  } else {
    return fail(fmt::format("sort takes total, count, p99 or errors, not \"{}\"", s.Sort));
  }
  if (s.Top < 0) return fail(fmt::format("top takes 0 or more rows, not {}", s.Top));
  choice.top = static_cast<std::size_t>(s.Top);
  if (s.DumpFile.empty() == s.CaptureDevice.empty())
    return fail("give exactly one of --dump-file and --capture-device");
  if (auto problem = bindingProblem(s.Binding); !problem.empty()) return fail(problem);
  if (s.Interval.count() < 0) return fail("interval takes a duration of 0 or more");
  if (s.Interval.count() > 0) {
    if (s.CaptureDevice.empty()) return fail("interval needs --capture-device");
    if (s.Format == "jsonl" || s.Format == "html")
      return fail(fmt::format("interval prints table, csv or json, not {}", s.Format));
  }

  auto events = std::make_shared<QueryEventChan>(kQueryEventQueueCapacity);
  auto factory = mongo::NewHandlerFactory(events);
  auto packets = std::make_shared<report::PacketCounts>();
  auto sniffer = openSniffer(s, factory, packets);
  if (!sniffer) return fail(sniffer.error().message);
  (*sniffer)->SetSyncMode(*mode);
  ConnectionCounter conns;
  (*sniffer)->SetConnectionEvents(conns.Events());

  Consumer consumer(choice, s.SlowQueryTime, s.Interval, events, packets, &conns);
  gRunning = sniffer->get();
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  {
    std::optional<ProgressLine> progress;
    if (!s.DumpFile.empty() && ::isatty(STDERR_FILENO))
      progress.emplace(s.DumpFile, sniffer->get());
    (*sniffer)->Run(static_cast<uint32_t>(s.MaxConn));
  }
  gRunning = nullptr;
  sniffer->reset();  // ends every connection, flushing what is still pending
  events->close();
  consumer.Join();
  consumer.PrintFinal();
  std::fflush(stdout);
  // No packet of the file went to or from the binding: an empty result would look like
  // an idle server, so say what the file holds instead.
  if (!s.DumpFile.empty()) {
    if (auto why = captureFileEndsEarly(s.DumpFile))
      return fail(fmt::format(
          "{} ends early ({}): the output covers only the packets before that point; copy "
          "the whole file again, or wait until its writer has finished",
          s.DumpFile, *why));
  }
  if (auto [req, resp] = tcp::GetGlobalStats(); !s.DumpFile.empty() && req + resp == 0)
    return fail(bindingHint(s.DumpFile, s.Binding));
  return 0;
}
