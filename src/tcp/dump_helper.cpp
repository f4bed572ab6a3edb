#include "tcp/dump_helper.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/bpf.h"
#include "capture/helper_client.h"
#include "capture/netdevice.h"
#include "core/log.h"
#include "core/strconv.h"

namespace qv::tcp {

namespace {

// Link type of the helper's stream: Linux cooked capture, what "any" delivers.
constexpr int kDltLinuxSll = 113;

// The helper's stream as a capture source. The helper already applies the filter, so the
// stream itself gets none.
//
// Ending the capture ends the helper: asked to stop, the helper writes out what it has
// and closes the stream, so the loop reads every packet up to the end and returns without
// an error. Interrupting the blocked read instead would drop what is still in the pipe
// and make the library report "Interrupted system call".
class HelperStreamSource : public capture::TcpPacketGenerator {
 public:
  HelperStreamSource(std::unique_ptr<capture::Pcap> handle, std::shared_ptr<Signal> stopAsked)
      : inner_(std::move(handle)), stopAsked_(std::move(stopAsked)) {}
  // Once the stream has ended by itself (the helper exited), a later request to stop is
  // not what ended the helper: it does not count as a stop asked for.
  void BreakLoop() override {
    if (!ended_.load()) stopAsked_->close();
  }
  void Close() override { inner_.Close(); }
  int Datalink() override { return inner_.Datalink(); }
  Result<capture::Stat> GetStats() override { return inner_.GetStats(); }
  void LoopWithCallbackAllocless(int count, capture::PacketConsumer consumer) override {
    inner_.LoopWithCallbackAllocless(count, std::move(consumer));
    ended_.store(true);
  }
  Result<uint32_t> Setfilter(std::string_view) override { return 0u; }

 private:
  capture::LibpcapTcpPacketGenerator inner_;
  std::shared_ptr<Signal> stopAsked_;
  std::atomic<bool> ended_{false};
};

// Every line the helper writes to its standard error, into the agent's log, until the
// helper closes it (when it exits).
void logHelperErrors(int fd) {
  constexpr std::size_t kMaxShown = 1000;
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return;
  }
  char* line = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, f)) >= 0) {
    std::string_view text(line, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    log::Warnf("qv-dump stderr: {}", strconv::Quote(text.substr(0, kMaxShown)));
  }
  std::free(line);
  std::fclose(f);
}

// Waits until the stream has its first bytes (or its end); false when the time is up.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the open report the problem
  }
}

std::string exitCodeText(int code, int signal) {
  if (code >= 0 || signal == 0) return std::to_string(code);
  return fmt::format("{} (signal {})", code, signal);
}

}  // namespace

std::expected<TcpConnectionSniffer::Ptr, SnifferError> NewTcpDumpHelper(
    const std::string& helperPath, const std::string& bindingText, int64_t bufferSize, int snaplen,
    bool supportIPv6, int vlanLevel, int vlanId, int flags,
    std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory,
    StopAgentFn stopAgent, HelperTimings timings) {
  const int subsampling = (flags >> 8) & 0xff;
  const bool captureResponses = (flags & 0xff) != 0;

  // 1. The endpoints on every address of the host, and the filter the helper applies.
  capture::Netdevice any =
      capture::DenormalizeBindings(bindingText, supportIPv6, true, capture::kAnyDevice);
  auto filter = capture::composeBPF(supportIPv6, vlanLevel, vlanId, subsampling, captureResponses,
                                    kDltLinuxSll, any.Name, any.Binds, any.IsLoopback, any.Err);
  if (!filter) return std::unexpected(SnifferError{filter.error()});

  // 2-3. The helper, its output on a pipe.
  auto started = capture::HelperProcess::Start(
      helperPath, capture::HelperArgs(bufferSize, snaplen, filter->Text));
  if (!started) return std::unexpected(SnifferError{started.error()});
  auto process = started->process;
  int readFd = started->readFd;

  auto helperDone = std::make_shared<Signal>(0);
  auto snifferExited = std::make_shared<Signal>(0);
  // Closed when the capture is asked to end: the helper is stopped, and its end then is
  // the capture's end, not a reason to stop the agent.
  auto stopAsked = std::make_shared<Signal>(0);
  // Set once the sniffer exists: only from then on does a helper that ends stop the
  // agent. Before, its end is a start failure that the caller reports.
  auto armed = std::make_shared<std::atomic<bool>>(false);

  // 4. Watcher: the helper ends, or the capture is asked to end or has ended, and the
  // helper is stopped.
  std::thread([process, helperDone, snifferExited, stopAsked, grace = timings.stopGrace] {
    enum { kHelperEnded, kSnifferExited, kStopAsked } why = kHelperEnded;
    Select sel;
    sel.recv(*helperDone, [&](auto) { why = kHelperEnded; });
    sel.recv(*snifferExited, [&](auto) { why = kSnifferExited; });
    sel.recv(*stopAsked, [&](auto) { why = kStopAsked; });
    sel.wait();
    if (why == kHelperEnded) {
      log::Printf("qv-dump exited");
      return;
    }
    if (why == kSnifferExited) {
      log::Printf("sniffer exited, killing helper");
    } else {
      log::Printf("capture stopping, asking qv-dump to end");
    }
    process->Stop(grace);
  }).detach();

  // 5. Waiter: passes on the helper's standard error until it closes, collects the
  // helper and, when it ended by itself during capture, stops the agent.
  std::thread([process, helperDone, armed, stopAsked, errFd = started->errFd,
               stopAgent = std::move(stopAgent)] {
    logHelperErrors(errFd);
    int signal = 0;
    int code = process->Wait(&signal);
    log::Printf("qv-dump finished with exit code: {}", exitCodeText(code, signal));
    helperDone->close();
    if (armed->load() && !stopAsked->closed() && stopAgent) stopAgent();
  }).detach();
  auto fail = [&](std::string message) {
    snifferExited->close();  // the watcher stops the helper
    return std::unexpected(SnifferError{std::move(message)});
  };

  // 6. Give the helper its start, then open its stream, but never wait without end.
  std::monostate none;
  helperDone->recvFor(none, timings.startWait);
  if (!waitReadable(readFd, timings.headerTimeout)) {
    ::close(readFd);
    return fail(fmt::format("OpenOffline<{}> failed: no capture stream from the helper within {}ms",
                            strconv::Quote(helperPath),
                            (timings.startWait + timings.headerTimeout).count()));
  }
  FILE* stream = ::fdopen(readFd, "rb");
  if (!stream) {
    std::string why = std::strerror(errno);
    ::close(readFd);
    return fail(fmt::format("OpenOffline<{}> failed: {}", strconv::Quote(helperPath), why));
  }
  auto handle = capture::Pcap::OpenOfflineStream(stream);
  if (!handle)
    return fail(
        fmt::format("OpenOffline<{}> failed: {}", strconv::Quote(helperPath), handle.error()));

  // 7. The sniffer over the stream.
  capture::Netdevice device{std::string(kHelperDevice), any.Binds, any.IsLoopback, std::nullopt};
  auto sniffer = TcpConnectionSniffer::NewWithGenerator(
      std::make_unique<HelperStreamSource>(std::move(*handle), stopAsked), device, supportIPv6,
      vlanLevel, vlanId, captureResponses, subsampling, std::move(synResponseChan),
      std::move(factory));
  if (!sniffer) return fail(sniffer.error().message);
  (*sniffer)->SetExitedCh(snifferExited);
  armed->store(true);
  // The helper may have ended while the sniffer was built: its stream then ends at once
  // and capture stops by itself, so nothing is lost by arming late.
  return sniffer;
}

}  // namespace qv::tcp
