#include "tcp/dump_helper.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
class HelperStreamSource : public capture::TcpPacketGenerator {
 public:
  explicit HelperStreamSource(std::unique_ptr<capture::Pcap> handle) : inner_(std::move(handle)) {}
  void BreakLoop() override { inner_.BreakLoop(); }
  void Close() override { inner_.Close(); }
  int Datalink() override { return inner_.Datalink(); }
  Result<capture::Stat> GetStats() override { return inner_.GetStats(); }
  void LoopWithCallbackAllocless(int count, capture::PacketConsumer consumer) override {
    inner_.LoopWithCallbackAllocless(count, std::move(consumer));
  }
  Result<uint32_t> Setfilter(std::string_view) override { return 0u; }

 private:
  capture::LibpcapTcpPacketGenerator inner_;
};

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
  // Set once the sniffer exists: only from then on does a helper that ends stop the
  // agent. Before, its end is a start failure that the caller reports.
  auto armed = std::make_shared<std::atomic<bool>>(false);

  // 4. Watcher: the helper ends, or the sniffer ends and the helper is stopped.
  std::thread([process, helperDone, snifferExited, grace = timings.stopGrace] {
    bool helperEnded = false;
    Select sel;
    sel.recv(*helperDone, [&](auto) { helperEnded = true; });
    sel.recv(*snifferExited, [&](auto) {});
    sel.wait();
    if (helperEnded) {
      log::Printf("qv-dump exited");
      return;
    }
    log::Printf("sniffer exited, killing helper");
    process->Stop(grace);
  }).detach();

  // 5. Waiter: collects the helper and, during capture, stops the agent.
  std::thread([process, helperDone, armed, stopAgent = std::move(stopAgent)] {
    int signal = 0;
    int code = process->Wait(&signal);
    log::Printf("qv-dump finished with exit code: {}", exitCodeText(code, signal));
    helperDone->close();
    if (armed->load() && stopAgent) stopAgent();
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
      std::make_unique<HelperStreamSource>(std::move(*handle)), device, supportIPv6, vlanLevel,
      vlanId, captureResponses, subsampling, std::move(synResponseChan), std::move(factory));
  if (!sniffer) return fail(sniffer.error().message);
  (*sniffer)->SetExitedCh(snifferExited);
  armed->store(true);
  // The helper may have ended while the sniffer was built: its stream then ends at once
  // and capture stops by itself, so nothing is lost by arming late.
  return sniffer;
}

}  // namespace qv::tcp
