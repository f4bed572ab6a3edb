// Live capture on the loopback device. Capturing needs root (or the capture
// capabilities), so these tests skip themselves otherwise; CI runs them as root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "capture/bpf.h"
#include "capture/netdevice.h"
#include "capture/openlive.h"
#include "capture/pcap.h"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;

// Root passes without a trial. Other users are judged by really opening a handle on lo, which is
// dropped again on return, so a process holding only the capture capabilities still runs these
// tests.
bool canCapture() {
  if (geteuid() == 0) return true;
  auto p = CustomPcapOpenLive("lo", 1 << 20, 65552, false, 0);
  return p.has_value();
}

// Closes its descriptor on scope exit, which also covers the early returns made by ASSERT macros.
// The -1 of a failed socket() or accept() is skipped.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Takes the port in host order and stores both port and address in network order. Port 0 makes
// bind() pick a free port, which boundPort() then reads back.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Asks the kernel for the local port, so it gives a useful answer only after bind() or connect()
// has assigned one.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Collects saved copies of the captured packets on a capture thread.
class Collector {
 public:
  explicit Collector(Pcap& p) : p_(p) {
    // The thread starts in the body rather than the initializer list because m_ and packets_ are
    // declared after thread_. By now they are constructed, so the callback may use them at once.
    thread_ = std::thread([this] {
      p_.LoopWithCallbackAllocless(0, [this](TcpPacket& pkt) {
        // The copy is still a view into the capture data, so Save() must run before the callback
        // returns. Doing both before taking the lock keeps waitFor() from being held up by the
        // byte copy.
        TcpPacket kept = pkt;
        kept.Save();
        std::lock_guard lock(m_);
        packets_.push_back(std::move(kept));
        // False keeps the loop going; only BreakLoop() in stop() is meant to end it.
        return false;
      });
    });
  }
  ~Collector() { stop(); }
  void stop() {
    // Lets the destructor call stop() again after a test has already done so.
    if (!thread_.joinable()) return;
    // Must come before join(): a loop started with count 0 has no packet limit at which it would
    // end by itself.
    p_.BreakLoop();
    thread_.join();
  }
  // Waits (bounded) until `pred` holds for the packets seen so far.
  template <typename Pred>
  bool waitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner block releases the lock before the sleep, so the capture thread can append
        // between polls. The predicate runs under this lock and must not call packets(), which
        // would lock the same mutex again.
        std::lock_guard lock(m_);
        if (pred(packets_)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<TcpPacket> packets() {
    std::lock_guard lock(m_);
    return packets_;
  }

 private:
  Pcap& p_;
  std::thread thread_;
  std::mutex m_;
  std::vector<TcpPacket> packets_;
};

std::string text(const TcpPacket& p) {
  return std::string(p.Payload.begin(), p.Payload.end());
}

// Drives one real TCP exchange over lo and checks the handshake, the data in each direction and
// the addresses, with a second connection as noise that the filter has to keep out.
TEST(LiveCaptureAsRoot, LoopbackTrafficThroughTheComposedFilter) {
  if (!canCapture()) GTEST_SKIP() << "live capture needs root or capture capabilities";

  Fd listener(socket(AF_INET, SOCK_STREAM, 0));
  auto any = loopback(0);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener.fd, 4), 0);
  const uint16_t port = boundPort(listener.fd);

  Netdevice lo = DenormalizeBindings("0.0.0.0:" + std::to_string(port), false, true, "lo");
  ASSERT_FALSE(lo.Err);
  auto handle = CustomPcapOpenLive("lo", 8 << 20, 65552, false, 1);
  ASSERT_TRUE(handle) << handle.error();
  Pcap& p = **handle;
  EXPECT_EQ(p.Timeout, kMinReadTimeoutMs);
  auto filter =
      composeBPF(false, 0, 0, 0, true, p.Datalink(), lo.Name, lo.Binds, lo.IsLoopback, lo.Err);
  ASSERT_TRUE(filter) << filter.error();
  auto n = p.Setfilter(filter->Text);
  ASSERT_TRUE(n) << n.error();

  // Traffic to a port the filter does not name must not show up.
  Fd other(socket(AF_INET, SOCK_STREAM, 0));
  // bind() leaves its argument unchanged, so the address still holds port 0 and this socket gets a
  // free port of its own.
  ASSERT_EQ(bind(other.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(other.fd, 1), 0);
  const uint16_t otherPort = boundPort(other.fd);

  // Starts after the filter is installed and before any traffic, so the noise is filtered from the
  // first packet and the client's SYN is not missed. Being declared after the handle, the
  // collector is destroyed first and its thread ends while the handle still exists.
  Collector c(p);
  uint16_t clientPort = 0;
  {
    Fd noise(socket(AF_INET, SOCK_STREAM, 0));
    auto to = loopback(otherPort);
    // Succeeds without an accept(), since the kernel completes the handshake from the listen
    // backlog. If one of these packets got past the filter, the address check in the loop below
    // would fail.
    ASSERT_EQ(connect(noise.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    auto server = loopback(port);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    clientPort = boundPort(client.fd);
    // Declared last in the block and therefore closed first, so the server end sends its FIN ahead
    // of the client's.
    Fd conn(accept(listener.fd, nullptr, nullptr));
    ASSERT_EQ(write(client.fd, "hello", 5), 5);
    char buf[16];
    ASSERT_EQ(read(conn.fd, buf, sizeof buf), 5);
    ASSERT_EQ(write(conn.fd, "world!", 6), 6);
    ASSERT_EQ(read(client.fd, buf, sizeof buf), 6);
  }  // both ends close: FINs in both directions

  const std::string serverEnd = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(c.waitFor([&](const std::vector<TcpPacket>& pkts) {
    int fins = 0;
    for (const auto& pkt : pkts) fins += (pkt.Flags & kTcpFin) ? 1 : 0;
    return fins >= 2;
  })) << "no FIN in both directions within 5 s";
  c.stop();

  const std::string clientEnd = "127.0.0.1:" + std::to_string(clientPort);
  bool syn = false, synAck = false, hello = false, world = false;
  for (const auto& pkt : c.packets()) {
    EXPECT_TRUE(pkt.IsIPv4);
    const bool toServer = pkt.GetDst() == serverEnd && pkt.GetSrc() == clientEnd;
    const bool fromServer = pkt.GetSrc() == serverEnd && pkt.GetDst() == clientEnd;
    EXPECT_TRUE(toServer || fromServer) << pkt.GetSrc() << " -> " << pkt.GetDst();
    EXPECT_EQ(pkt.SrcAddr0, 0x0100007fu);  // 127.0.0.1, first byte lowest
    // Compares the whole flag value, so a SYN-ACK cannot pass for the opening SYN.
    syn |= toServer && pkt.Flags == kTcpSyn;
    synAck |= fromServer && pkt.Flags == (kTcpSyn | kTcpAck);
    hello |= toServer && text(pkt) == "hello" && (pkt.Flags & kTcpPsh);
    world |= fromServer && text(pkt) == "world!";
    if (!pkt.Payload.empty()) {
      // HeaderLen covers the IP and TCP headers together, each at least 20 bytes for IPv4.
      EXPECT_GE(pkt.HeaderLen, 40);
    }
  }
  EXPECT_TRUE(syn);
  EXPECT_TRUE(synAck);
  EXPECT_TRUE(hello);
  EXPECT_TRUE(world);

  auto st = p.Getstats();
  ASSERT_TRUE(st) << st.error();
  // Both numbers are read after stop(), when no callback can change them any more.
  EXPECT_EQ(st->Captured, c.packets().size());
  EXPECT_TRUE(st->DecodeErr.empty());
}

// Sends a UDP datagram that the filter lets through but the decoder refuses, so it must show up in
// the counters without reaching the consumer.
TEST(LiveCaptureAsRoot, RejectedFramesAreCountedByKind) {
  if (!canCapture()) GTEST_SKIP() << "live capture needs root or capture capabilities";

  Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
  auto any = loopback(0);
  ASSERT_EQ(bind(udp.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t port = boundPort(udp.fd);
  auto handle = CustomPcapOpenLive("lo", 1 << 20, 65552, false, 0);
  ASSERT_TRUE(handle) << handle.error();
  Pcap& p = **handle;
  ASSERT_TRUE(p.Setfilter("udp and dst port " + std::to_string(port)));

  int consumed = 0;
  // The consumer would stop the loop on its first packet, but none should arrive. The plain int is
  // read only after join(), so it needs no atomic.
  std::thread loop(
      [&] { p.LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++consumed > 0; }); });
  auto to = loopback(port);
  ASSERT_EQ(sendto(udp.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // PacketCount() includes rejected frames, which makes it the sign that the datagram was handled.
  while (p.PacketCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  p.BreakLoop();
  loop.join();

  EXPECT_EQ(consumed, 0);
  auto st = p.Getstats();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->Captured, 1u);
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, uint32_t>{{"invip4", 1}}));
  EXPECT_GE(st->Received, 1u);
}

// BreakLoop from another thread ends a loop that is waiting for packets that never come.
TEST(ConcurrencyLiveCaptureAsRoot, BreakLoopFromAnotherThread) {
  if (!canCapture()) GTEST_SKIP() << "live capture needs root or capture capabilities";
  auto handle = CustomPcapOpenLive("lo", 1 << 20, 65552, false, 0);
  ASSERT_TRUE(handle) << handle.error();
  Pcap& p = **handle;
  ASSERT_TRUE(p.Setfilter("tcp and port 1"));
  // Atomic because the loop thread writes it while this thread polls it.
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    p.LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; });
    ended = true;
  });
  // Gives the loop time to start waiting; the next check shows that an idle device alone does not
  // end it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  p.BreakLoop();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
  if (!ended) p.Close();  // unblocks nothing, but the join below must not hang forever
  loop.join();
}

}  // namespace
}  // namespace qv::capture
