// The capture handle: the agent's only contact with the packet-capture library.
//
// A handle opens a live device or a capture file, installs a filter, runs the library's
// dispatch loop and decodes every frame in place into its one reusable `TcpPacket`,
// which it hands to a single consumer. Nothing on that per-frame path allocates: the
// record is overwritten for every frame and its payload points into the library's
// buffer, valid only while the consumer runs.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ipaddr.h"
#include "capture/packet.h"
#include "core/capture_stat.h"
#include "core/error.h"

struct pcap;
struct pcap_if;

namespace qv::capture {

// Capture statistics, cumulative since the handle was opened (32-bit, wrapping).
// Interface flag bits and their names in log lines.
inline constexpr uint32_t kIfUp = 1;
inline constexpr uint32_t kIfBroadcast = 2;
inline constexpr uint32_t kIfLoopback = 4;
inline constexpr uint32_t kIfPointToPoint = 8;
inline constexpr uint32_t kIfMulticast = 16;
inline constexpr uint32_t kIfRunning = 32;
// The set flags' names joined with "|", or "0" when none is set.
std::string InterfaceFlagsString(uint32_t flags);

// One capture device as the library lists it.
struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};  // synthetic: loopback or broadcast pattern
  std::vector<IpAddr> Addresses;
  uint32_t Flags = 0;
};

// Takes the packet record; returns true to ask that the capture loop stop.
using PacketConsumer = std::function<bool(TcpPacket&)>;

class Pcap {
 public:
  // A live handle, not yet active. The name is normalised for the platform's library.
  static Result<std::unique_ptr<Pcap>> Create(std::string_view device);
  // A capture file in the classic format; refuses an empty name.
  static Result<std::unique_ptr<Pcap>> OpenOffline(std::string_view filename);
  // A capture stream already open for reading, such as the capture helper's output.
  // The handle takes ownership of the stream and closes it with the handle.
  static Result<std::unique_ptr<Pcap>> OpenOfflineStream(FILE* stream);

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  Status SetBufferSize(int bytes);
  Status SetSnaplen(int n);
  Status SetPromisc(bool on);
  Status SetTimeout(int ms);
  Status Activate();

  int Datalink() const;
  std::string GetErr() const;

  // Compiles and installs the filter; returns the compiled program's instruction count.
  Result<uint32_t> Setfilter(std::string_view text);

  // Runs the library's loop for `count` frames (0 or less: until broken, exhausted or
  // failed), handing each decoded TCP packet to `consumer`. Returns when the loop ends;
  // an exception thrown by the consumer ends the loop and is rethrown here.
  void LoopWithCallbackAllocless(int count, PacketConsumer consumer);
  // Asks the running loop to stop; safe from any thread and from the consumer.
  void BreakLoop();
  // Closes the library handle; later calls do nothing.
  void Close();

  Result<Stat> Getstats();

  uint32_t PacketCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  uint32_t DecodeErrors(int kind) const;

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  TcpPacket Packet;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

 private:
  Pcap() = default;
  static void handlePacket(unsigned char* user, const struct pcap_pkthdr* h,
                           const unsigned char* bytes);
  Result<std::unique_ptr<Pcap>> static adoptOffline(std::unique_ptr<Pcap> p, struct pcap* handle,
                                                    const char* errbuf);

  PacketConsumer loopCallback_;
  std::exception_ptr loopFault_;  // thrown by the consumer, rethrown after the loop
  struct pcap* cptr_ = nullptr;
  std::mutex m_;
  // A file or pipe source: its reader blocks in read(), which pcap_breakloop cannot wake,
  // so BreakLoop also interrupts the thread running the loop (set while it runs).
  bool offline_ = false;
  std::optional<pthread_t> loopThread_;
  int32_t datalinkType_ = -1;
  // The stdio buffer of a capture file, larger than the default so that reading a long
  // file takes one read() per 256 KB instead of one per 4 KB. Freed after the handle.
  static constexpr std::size_t kFileBufferBytes = 256 * 1024;
  std::unique_ptr<char[]> fileBuffer_;
  std::atomic<uint32_t> pktCnt_{0};
  std::array<std::atomic<uint32_t>, kDecodeKinds> pktErr_{};
};

// Every capture device with at least one address (see ListInterfaces for the rules).
Result<std::vector<Interface>> FindAllDevs();
// A copy of the listed device with exactly this name; the end-of-data error otherwise.
Result<Interface> FindOneDev(std::string_view name);

// The listing rules applied to a library device list: a device without a name ends
// the walk; IPv4 and IPv6 addresses are kept; devices without addresses are dropped,
// except the loopback pseudo-device named `loopbackPseudoName` (Npcap), which comes
// last carrying every other device's address plus 127.0.0.1 and ::1, each once.
std::vector<Interface> ListInterfaces(const struct pcap_if* devs,
                                      std::string_view loopbackPseudoName);

// The capture source interface the connection sniffer works with.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  virtual Result<Stat> GetStats() = 0;
  virtual void LoopWithCallbackAllocless(int count, PacketConsumer consumer) = 0;
  virtual Result<uint32_t> Setfilter(std::string_view text) = 0;
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> handle) : handle_(std::move(handle)) {}
  void BreakLoop() override { handle_->BreakLoop(); }
  void Close() override { handle_->Close(); }
  int Datalink() override { return handle_->Datalink(); }
  Result<Stat> GetStats() override { return handle_->Getstats(); }
  void LoopWithCallbackAllocless(int count, PacketConsumer consumer) override {
    handle_->LoopWithCallbackAllocless(count, std::move(consumer));
  }
  Result<uint32_t> Setfilter(std::string_view text) override { return handle_->Setfilter(text); }
  Pcap& Handle() { return *handle_; }

 private:
  std::unique_ptr<Pcap> handle_;
};

}  // namespace qv::capture
