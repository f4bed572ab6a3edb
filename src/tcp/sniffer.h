// The connection sniffer: one per capture source. For every captured TCP packet it decides
// the direction from the monitored server endpoints, finds or creates the client
// connection, keeps connections in order of last activity within a fixed maximum (evicting
// the least recently active), reports openings and closings, measures the time from a
// client's SYN to the server's first answer, and hands the packet to the connection's
// ordering logic, inline on the capture thread or through the connection's own task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/netdevice.h"
#include "capture/pcap.h"
#include "core/chan.h"
#include "tcp/connection.h"
#include "tcp/list.h"

namespace qv::tcp {

enum class CapSyncMode : int { Sync = 0, Async = 1, Auto = 2 };
// "sync", "async" or "auto", in any case; nothing for another text.
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text);
std::string_view CapSyncModeName(CapSyncMode m);

// A construction failure; `IPv6issue` marks a filter with IPv6 terms that the capture
// library refused, on which the caller may retry every device without IPv6.
struct SnifferError {
  std::string message;
  bool IPv6issue = false;
};

// The 48-bit hash of an IPv6 address (bytes in frame order) used in connection keys.
uint64_t ipv6hash48(const uint8_t b[16]);
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
// Key of an endpoint: (IPv4 address word << 16 | port) or (ipv6hash48 << 16 | port).
tcpConnectionKey EndpointKey(const capture::TcpAddr& addr);

using SynLatencyChan = Chan<std::chrono::nanoseconds>;
using ConnectionEventChan = Chan<ConnectionState>;

class TcpConnectionSniffer : public ConnectionOwner,
                             public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  using Ptr = std::shared_ptr<TcpConnectionSniffer>;

  // A live device, opened without promiscuous mode. `flags`: bits 0-7 captureResponses,
  // bits 8-15 the subsampling exponent.
  static std::expected<Ptr, SnifferError> NewTcpConnectionSniffer(
      const capture::Netdevice& device, int bufferSize, int snaplen, int timeoutMs,
      bool supportIPv6, int vlanLevel, int vlanId, int flags,
      std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory);

  // A capture file, with the binding text resolved against the capture-file device.
  static std::expected<Ptr, SnifferError> NewTcpDumpSniffer(
      const std::string& fileName, const std::string& bindingText, bool supportIPv6, int vlanLevel,
      int vlanId, bool captureResponses, int subsampling,
      std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory);

  // Any capture source (the capture helper's stream, or a test's generator).
  static std::expected<Ptr, SnifferError> NewWithGenerator(
      std::unique_ptr<capture::TcpPacketGenerator> source, const capture::Netdevice& device,
      bool supportIPv6, int vlanLevel, int vlanId, bool captureResponses, int subsampling,
      std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory);

  ~TcpConnectionSniffer() override;

  void ReportIncompletePayload(bool on) { reportIncompletePayload_ = on; }
  void SetSyncMode(CapSyncMode m) { syncMode_ = m; }
  void SetConnectionEvents(std::shared_ptr<ConnectionEventChan> ch) { connectionEvent_ = ch; }
  void SetExitedCh(std::shared_ptr<Signal> ch) { exitedCh_ = std::move(ch); }
  void SetStreamLengthLimit(uint32_t limit) { streamLengthLimit_ = limit; }
  void SetFlushTiming(FlushTiming t) { flushTiming_ = t; }
  // The process-wide cap on buffered stream data (tests lower it).
  void SetBufferedBytesCap(uint64_t cap) { bufferedBytesCap_ = cap; }

  // Captures until the source ends, then closes every connection and ends every other
  // sniffer's capture too. False when a fault ended the capture (it is logged as
  // "TCP sniffer exiting with panic"): the caller must not report that as a normal end.
  bool Run(uint32_t maxConn);

  // Asks the capture loop to stop (from any thread).
  void BreakLoop() {
    if (handle_) handle_->BreakLoop();
  }

  // The capture filter installed on the source.
  const std::string& FilterText() const { return filterText_; }

  // The source's statistics with the number of tracked connections; end-of-data once the
  // sniffer is no longer running.
  Result<capture::Stat> GetPacketStats();
  // Packets captured in all, once Run has returned (0 before).
  uint32_t CapturedAtEnd() const { return capturedAtEnd_.load(); }

  // ConnectionOwner
  const std::string& Device() const override { return device_; }
  void SendEvent(ConnectionState ev) override;
  void ForgetConnection(tcpConnectionKey key, const tcpConnection* conn) override;

 private:
  TcpConnectionSniffer() = default;
  static std::expected<Ptr, SnifferError> setup(Ptr s, bool supportIPv6, int vlanLevel, int vlanId,
                                                int subsampling, bool captureResponses,
                                                const capture::Netdevice& device);
  // The per-packet work; returns true to stop capture (after a failure).
  bool onPacket(capture::TcpPacket& packet);
  void disposeConnection(tcpConnectionKey key, bool evicted);
  // A FIN ends its direction, an RST the connection; the connection is closed once both
  // directions have ended. Called with the global lock held in `lock`; releases it.
  void endDirection(const std::shared_ptr<tcpConnection>& conn, const capture::TcpPacket& packet,
                    std::unique_lock<std::mutex>& lock);
  void dropStalledBuffers();
  tcpConnectionKey packetKey(const capture::TcpPacket& p, bool dst) const;

  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> connections_;
  std::optional<List> idleConnByUsage_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::unique_ptr<capture::TcpPacketGenerator> handle_;
  std::vector<capture::TcpAddr> bindings_;
  std::unordered_set<tcpConnectionKey> bindingKeys_;
  std::string device_;
  std::shared_ptr<ConnectionEventChan> connectionEvent_;
  std::shared_ptr<SynLatencyChan> synResponseChan_;
  std::shared_ptr<Signal> exitedCh_;
  bool supportIPv6_ = false;
  bool reportIncompletePayload_ = true;
  CapSyncMode syncMode_ = CapSyncMode::Sync;
  bool captureResponses_ = true;
  uint32_t streamLengthLimit_ = 400;
  uint64_t bufferedBytesCap_ = kBufferedBytesCap;
  FlushTiming flushTiming_{};
  std::string failure_;  // what ended capture from inside the packet callback
  std::atomic<uint32_t> capturedAtEnd_{0};
  std::string filterText_;
};

// Request and response byte totals over all sniffers (payload + headers).
std::pair<uint64_t, uint64_t> GetGlobalStats();
// Asks every registered sniffer's capture loop to stop.
void nukeAllSniffers();
// Whether any packet with payload was seen in that direction since the last call; the
// call clears the flag.
bool TakeRequestActivity();
bool TakeResponseActivity();

}  // namespace qv::tcp
