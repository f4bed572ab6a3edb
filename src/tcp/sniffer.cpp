/*
 * Turns captured TCP packets into tracked client connections and passes packets on to them. The
 * factory functions open a source and setup installs its filter; Run then feeds onPacket until the
 * source ends, closes what is still open and stops the other sniffers. The connection map, the
 * recency list and the registry of running sniffers share one process-wide mutex. It is released
 * before a packet is pushed or a connection is closed, because ForgetConnection takes the same
 * mutex and it is not recursive.
 */
#include "tcp/sniffer.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "capture/bpf.h"
#include "capture/openlive.h"
#include "core/log.h"

namespace qv::tcp {

using capture::kTcpAck;
using capture::kTcpFin;
using capture::kTcpRst;
using capture::kTcpSyn;
using capture::TcpPacket;

namespace {

// Process-wide sniffer state, all guarded by the one global sniffer lock.
struct Global {
  std::mutex mu;
  // Keyed by device name and not owning. A second sniffer on the same name replaces the entry, so
  // removal first checks that the pointer is still its own.
  std::map<std::string, TcpConnectionSniffer*> registry;
  uint64_t requestBytes = 0;
  uint64_t responseBytes = 0;
};
// A function-local static is built on first use, under the language's own initialization guard, so
// threads may race to the first call.
Global& global() {
  static Global g;
  return g;
}
// Set for packets with payload and cleared by the Take functions. They are atomic so that this
// needs no lock.
std::atomic<uint32_t> g_requestSeen{0};
std::atomic<uint32_t> g_responseSeen{0};
std::once_flag g_invalidLatencyOnce;

int64_t nanosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The address word fills bits 16 to 47 and the port bits 0 to 15. Widening before the shift keeps
// the word's top 16 bits. Word 0x0100007F with port 80 gives 0x0100007F0050.
uint64_t v4Key(uint32_t word, uint16_t port) {
  return (uint64_t{word} << 16) | port;
}

}  // namespace

std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text) {
  std::string lower(text);
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "sync") return CapSyncMode::Sync;
  if (lower == "async") return CapSyncMode::Async;
  if (lower == "auto") return CapSyncMode::Auto;
  return std::nullopt;
}

std::string_view CapSyncModeName(CapSyncMode m) {
  switch (m) {
    case CapSyncMode::Sync:
      return "sync";
    case CapSyncMode::Async:
      return "async";
    case CapSyncMode::Auto:
      return "auto";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "sync";
}

// Folds 16 bytes into six, each placed in its own 8 bits, so the result stays below 2^48 and
// leaves room for a 16-bit port after a shift. The inner sums wrap at 256. For ::1 only b[15] is
// set, so the hash is 1, and with port 443 the key is 0x101BB.
uint64_t ipv6hash48(const uint8_t b[16]) {
  auto byte = [](uint64_t v, int i) { return (v & 0xff) << (8 * i); };
  return byte(b[0] ^ b[6] ^ b[10], 5) | byte(b[1] ^ b[7] ^ b[11], 4) |
         byte(b[2] ^ b[8] ^ b[12], 3) | byte(b[3] ^ b[9] ^ b[13], 2) |
         byte(b[4] ^ static_cast<uint8_t>(b[6] + b[7]) ^ b[14], 1) |
         byte(b[5] ^ static_cast<uint8_t>(b[8] + b[9]) ^ b[15], 0);
}

// Unpacks the words lowest byte first, so that word 0x00000120 becomes the bytes 20 01 00 00, and
// then hashes them like an address in frame order. Both forms must agree, or packets would not
// match the keys built from bindings.
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  uint8_t b[16];
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  return ipv6hash48(b);
}

tcpConnectionKey EndpointKey(const capture::TcpAddr& addr) {
  if (auto v4 = addr.IP.To4()) {
    const auto& a = v4->bytes;
    uint32_t word = a[0] | (a[1] << 8) | (a[2] << 16) | (uint32_t{a[3]} << 24);
    return v4Key(word, addr.Port);
  }
  return (ipv6hash48(addr.IP.bytes.data()) << 16) | addr.Port;
}

// Must build the same layout as EndpointKey, since onPacket looks these keys up among the binding
// keys made there. With dst the destination end is used, otherwise the source.
tcpConnectionKey TcpConnectionSniffer::packetKey(const TcpPacket& p, bool dst) const {
  if (p.IsIPv4) return dst ? v4Key(p.DstAddr0, p.Dest) : v4Key(p.SrcAddr0, p.Source);
  uint64_t h = dst ? ipv6hash48_comp(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3)
                   : ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3);
  return (h << 16) | (dst ? p.Dest : p.Source);
}

std::expected<TcpConnectionSniffer::Ptr, SnifferError>
TcpConnectionSniffer::NewTcpConnectionSniffer(const capture::Netdevice& device, int bufferSize,
                                              int snaplen, int timeoutMs, bool supportIPv6,
                                              int vlanLevel, int vlanId, int flags,
                                              std::shared_ptr<SynLatencyChan> synResponseChan,
                                              TcpConnectionHandlerFactory factory) {
  auto handle = capture::CustomPcapOpenLive(device.Name, bufferSize, snaplen, false, timeoutMs);
  if (!handle)
    return std::unexpected(
        SnifferError{fmt::format("Openlive({}) failed: {}", device.Name, handle.error())});
  // The constructor is private, so make_shared cannot reach it and the object is created with new.
  Ptr s(new TcpConnectionSniffer());
  s->handle_ = std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*handle));
  s->synResponseChan_ = std::move(synResponseChan);
  s->handlerFactory_ = std::move(factory);
  // Flags of 0x0301 give a subsampling exponent of 3 and captureResponses true; a nonzero low byte
  // counts as true.
  return setup(std::move(s), supportIPv6, vlanLevel, vlanId, (flags >> 8) & 0xff, flags & 0xff,
               device);
}

std::expected<TcpConnectionSniffer::Ptr, SnifferError> TcpConnectionSniffer::NewTcpDumpSniffer(
    const std::string& fileName, const std::string& bindingText, bool supportIPv6, int vlanLevel,
    int vlanId, bool captureResponses, int subsampling,
    std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory) {
  auto handle = capture::Pcap::OpenOffline(fileName);
  if (!handle)
    return std::unexpected(
        SnifferError{fmt::format("OpenOffline({},nil) failed: {}", fileName, handle.error())});
  capture::Netdevice dev =
      capture::DenormalizeBindings(bindingText, supportIPv6, false, capture::kTestDevice);
  return NewWithGenerator(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*handle)),
                          dev, supportIPv6, vlanLevel, vlanId, captureResponses, subsampling,
                          std::move(synResponseChan), std::move(factory));
}

std::expected<TcpConnectionSniffer::Ptr, SnifferError> TcpConnectionSniffer::NewWithGenerator(
    std::unique_ptr<capture::TcpPacketGenerator> source, const capture::Netdevice& device,
    bool supportIPv6, int vlanLevel, int vlanId, bool captureResponses, int subsampling,
    std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory) {
  Ptr s(new TcpConnectionSniffer());
  s->handle_ = std::move(source);
  s->synResponseChan_ = std::move(synResponseChan);
  s->handlerFactory_ = std::move(factory);
  return setup(std::move(s), supportIPv6, vlanLevel, vlanId, subsampling, captureResponses, device);
}

// Shared last step of the factories. The source must already be in handle_, as its link type
// shapes the filter. On failure the source is closed and the error returned; the remaining
// settings are stored only after the filter is installed.
std::expected<TcpConnectionSniffer::Ptr, SnifferError> TcpConnectionSniffer::setup(
    Ptr s, bool supportIPv6, int vlanLevel, int vlanId, int subsampling, bool captureResponses,
    const capture::Netdevice& device) {
  s->device_ = device.Name;
  auto filter = capture::composeBPF(supportIPv6, vlanLevel, vlanId, subsampling, captureResponses,
                                    s->handle_->Datalink(), device.Name, device.Binds,
                                    device.IsLoopback, device.Err);
  if (!filter) {
    s->handle_->Close();
    return std::unexpected(SnifferError{filter.error()});
  }
  // A copy, so that the retry can edit it and the log and FilterText show the text that was really
  // installed.
  std::string text = filter->Text;
  auto installed = s->handle_->Setfilter(text);
  if (!installed && installed.error().find("unknown ip proto") != std::string::npos) {
    // Some capture libraries cannot compile "ip proto \tcp" on every link type.
    static constexpr std::string_view kProto = "ip proto \\tcp";
    if (auto at = text.find(kProto); at != std::string::npos) {
      text.replace(at, kProto.size(), "tcp");
      installed = s->handle_->Setfilter(text);
    }
  }
  if (!installed) {
    s->handle_->Close();
    // HasNonIPv4 becomes IPv6issue, which tells the caller whether a retry without IPv6 is
    // worthwhile.
    return std::unexpected(SnifferError{fmt::format("Error: setting filter [{}] on {} failed: {}",
                                                    text, device.Name, installed.error()),
                                        filter->HasNonIPv4});
  }
  log::Printf("[{}] Applying filter [{}]: {}", device.Name, *installed, text);
  s->filterText_ = text;
  s->supportIPv6_ = supportIPv6;
  s->captureResponses_ = captureResponses;
  s->bindings_ = device.Binds;
  return s;
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  std::lock_guard lock(global().mu);
  auto& reg = global().registry;
  if (auto it = reg.find(device_); it != reg.end() && it->second == this) reg.erase(it);
}

void TcpConnectionSniffer::SendEvent(ConnectionState ev) {
  if (connectionEvent_) connectionEvent_->send(ev);
}

void TcpConnectionSniffer::ForgetConnection(tcpConnectionKey key, const tcpConnection* conn) {
  std::lock_guard lock(global().mu);
  auto it = connections_.find(key);
  // The key may by now belong to a newer connection from the same client endpoint, so the pointer
  // must match too. A connection already gone is no error.
  if (it == connections_.end() || it->second.get() != conn) return;
  // The node index is read before the erase below, which may drop the last reference to the
  // connection.
  if (idleConnByUsage_ && conn->usageListNode != kNoIdx)
    idleConnByUsage_->Remove(conn->usageListNode);
  connections_.erase(it);
}

// Removes the connection from the map only; the caller must already have taken its node off the
// recency list.
void TcpConnectionSniffer::disposeConnection(tcpConnectionKey key, bool evicted) {
  // Called with the global lock held (by the caller's unique_lock); released around close.
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    log::Printf("disposeConnection failed for key {}", key);
    return;
  }
  // Moving the reference out keeps the connection alive past the erase, so it can be closed
  // afterwards.
  std::shared_ptr<tcpConnection> conn = std::move(it->second);
  connections_.erase(it);
  // The caller's unique_lock still counts as holding the mutex, so it must be locked again before
  // returning. Other threads may change the map in between, so the caller must not rely on
  // iterators it found earlier.
  global().mu.unlock();
  conn->close(reportIncompletePayload_);
  SendEvent(evicted ? ConnCloseLru : ConnCloseDecoder);
  global().mu.lock();
}

bool TcpConnectionSniffer::onPacket(TcpPacket& packet) {
  const bool hasPayload = !packet.Payload.empty();
  const bool syn = packet.Flags & kTcpSyn;
  const bool ack = packet.Flags & kTcpAck;

  // 1. Direction and connection key.
  packet.IsRequest = bindingKeys_.contains(packetKey(packet, true));
  // The key is the client's end: the source of a request, the destination of a response. Both
  // directions therefore find the same connection.
  const tcpConnectionKey key = packetKey(packet, !packet.IsRequest);

  std::unique_lock lock(global().mu);
  // Counted before the checks below, so packets that belong to no tracked connection are in the
  // totals too.
  uint64_t bytes = packet.Payload.size() + packet.HeaderLen;
  if (packet.IsRequest) {
    global().requestBytes += bytes;
  } else {
    global().responseBytes += bytes;
  }
  auto it = connections_.find(key);
  tcpConnection* conn = it == connections_.end() ? nullptr : it->second.get();

  // 2. End of a direction or of the connection. An RST ends it at once. A FIN first goes
  // to the connection like data (its payload is a client's last request or a server's
  // last reply; its sequence number is what an answer to a half-close acknowledges), and
  // then ends its direction.
  const bool fin = packet.Flags & kTcpFin;
  const bool rst = packet.Flags & kTcpRst;
  // An ending for an untracked connection is dropped, even a FIN with payload, so a closed
  // connection is not opened again by its last packets.
  if ((fin || rst) && !conn) return false;
  // The connection is used below without the lock. One handled on this thread can only
  // be let go of by this thread, in endDirection, so only for a FIN or an RST, or for a
  // connection whose task another thread runs, is a reference of its own taken (two
  // atomic updates saved on nearly every packet).
  std::shared_ptr<tcpConnection> held;
  if (conn && (fin || rst || conn->syncStatus() >= kAsync)) held = it->second;
  if (rst) {
    endDirection(held, packet, lock);
    return false;
  }

  if (conn && !hasPayload && !syn && !fin) {
    // A bare acknowledgement or keepalive: only the handshake timing and recency.
    if (!conn->seenAck && packet.IsRequest && ack && conn->ackTs == 0)
      conn->ackTs = nanosSinceEpoch(packet.Timestamp);
    // A bare acknowledgement counts as activity only while the last payload was a request, that
    // is, while an answer is awaited. After a response, keepalives leave the connection where it
    // is, and it drifts towards eviction.
    if (conn->lastOpWasARequest) idleConnByUsage_->MoveToBack(conn->usageListNode);
    return false;
  }

  if (conn) {
    idleConnByUsage_->MoveToBack(conn->usageListNode);
    lock.unlock();
    if (!conn->seenAck) {
      if (!packet.IsRequest && hasPayload && conn->synTs != 0) {
        const int64_t ts = nanosSinceEpoch(packet.Timestamp);
        // The answer must acknowledge exactly the next sequence number expected from the client;
        // otherwise the time since the SYN is not reported.
        if (synResponseChan_ && conn->synTs < ts && conn->syncStatus() == kSync &&
            packet.AckSeq == conn->nextSequenceNumber) {
          std::chrono::nanoseconds latency(ts - conn->synTs);
          // A SYN at 1.000 s answered at 1.025 s sends 25 ms. From 10 to 600 seconds the value is
          // dropped silently, and above that it is logged once per process.
          if (latency < std::chrono::seconds(10)) {
            synResponseChan_->send(latency);
          } else if (latency > std::chrono::seconds(600)) {
            std::call_once(g_invalidLatencyOnce, [&] {
              log::Printf(
                  "invalid latency {} == packet.ts={} - conn.synTs={} ; conn.ackTs={} "
                  "now-ackTs={} packet.IsIPv4={} conn.lastOpWasARequest={}  packet.AckSeq={}  "
                  "len(packet.Payload)={} packet.Flags={}",
                  latency.count(), ts, conn->synTs, conn->ackTs, ts - conn->ackTs, packet.IsIPv4,
                  conn->lastOpWasARequest, packet.AckSeq, packet.Payload.size(), packet.Flags);
            });
          }
        }
        // Set whether or not a latency was sent, so a connection is measured at most once.
        conn->seenAck = true;
      } else if (!packet.IsRequest && !hasPayload && conn->synTs != 0) {
        // The server's SYN-ACK: the handshake goes on.
      } else if (packet.IsRequest && conn->synTs != 0 && syn && !ack && !hasPayload) {
        // A repeated client SYN.
      } else {
        // Other packets end the handshake phase. Once the client has sent payload, for example, a
        // later server payload is not timed.
        conn->seenAck = true;
      }
    }
  } else {
    // Tracking starts at a SYN from either side or at a request with payload. Response data alone
    // opens nothing.
    if (!syn && (!hasPayload || !packet.IsRequest)) return false;
    if (idleConnByUsage_->IsFull()) {
      // The key is read before its node is removed, and the node is removed before
      // disposeConnection, which releases the lock for a while. PushBack below needs the free
      // place.
      tcpConnectionKey oldest = idleConnByUsage_->Get(idleConnByUsage_->Front());
      idleConnByUsage_->Remove(idleConnByUsage_->Front());
      disposeConnection(oldest, true);
    }
    if (!handlerFactory_) return false;
    held = std::make_shared<tcpConnection>(key, handlerFactory_(), streamLengthLimit_);
    conn = held.get();
    // The map entry and the list node are made under one hold of the lock, so other threads see
    // both or neither.
    connections_.emplace(key, held);
    conn->usageListNode = idleConnByUsage_->PushBack(key);
    lock.unlock();
    // Async mode switches before the first packet is handed over. Auto waits until a push reports
    // pending data.
    if (syncMode_ == CapSyncMode::Async)
      conn->setAsyncMode(shared_from_this(), reportIncompletePayload_, captureResponses_,
                         flushTiming_);
    // Only a plain client SYN starts the latency clock. A connection first seen at a SYN-ACK, or
    // at a SYN with data, has seenAck set at once and is not timed.
    if (syn && !ack && packet.IsRequest && !hasPayload) {
      SendEvent(ConnOpenSyn);
      conn->synTs = nanosSinceEpoch(packet.Timestamp);
    } else {
      conn->seenAck = true;
      SendEvent(ConnOpenNoSyn);
    }
  }

  if (hasPayload) {
    conn->lastOpWasARequest = packet.IsRequest;
    (packet.IsRequest ? g_requestSeen : g_responseSeen).store(1, std::memory_order_relaxed);
  }

  switch (conn->syncStatus()) {
    case kSync: {
      auto [pending, encrypted] =
          conn->pushPacket(packet, reportIncompletePayload_, captureResponses_);
      // Checked after the push because the push may have buffered more. The lock is free here, as
      // dropStalledBuffers requires.
      if (tcpStream::BufferedBytesTotal() > bufferedBytesCap_) dropStalledBuffers();
      // Encryption takes precedence over pending data, so such a connection is not moved to a task
      // here.
      if (encrypted) {
        if (conn->flagEncryptedConnection()) SendEvent(ConnEncrypted);
      } else if (pending && syncMode_ == CapSyncMode::Auto) {
        conn->setAsyncMode(shared_from_this(), reportIncompletePayload_, captureResponses_,
                           flushTiming_);
      }
      break;
    }
    case kAsync: {
      // The task runs later on another thread, while this packet belongs to the capture loop, so
      // it gets a copy. An unwanted response payload is emptied before Save; the headers still go
      // through.
      auto copy = std::make_unique<TcpPacket>(packet);
      if (!packet.IsRequest && !captureResponses_) copy->Payload = {};
      copy->Save();
      conn->enqueue(std::move(copy));
      if (tcpStream::BufferedBytesTotal() > bufferedBytesCap_) dropStalledBuffers();
      break;
    }
    // In other states the packet is not handed over, though it has already counted for recency and
    // activity.
    default:
      break;
  }
  if (conn->pktTraceCount > 0) --conn->pktTraceCount;
  // Comes after the push so that payload carried by the FIN is handled before the direction ends.
  // The reference in held was taken above, since a FIN gets this far only on a tracked connection.
  if (fin) {
    lock.lock();
    endDirection(held, packet, lock);
  }
  // False keeps the capture going; only the exception handlers in Run return true.
  return false;
}

void TcpConnectionSniffer::endDirection(const std::shared_ptr<tcpConnection>& conn,
                                        const TcpPacket& packet,
                                        std::unique_lock<std::mutex>& lock) {
  // Called with the global lock held; releases it.
  const bool rst = packet.Flags & kTcpRst;
  if (packet.Flags & kTcpFin) (packet.IsRequest ? conn->requestEnded : conn->responseEnded) = true;
  // An RST after a FIN from either side is reported as ConnCloseFin; without an earlier FIN it is
  // ConnCloseRst.
  const bool finSeen = conn->requestEnded || conn->responseEnded;
  // The lock was free while the packet was pushed, so the connection may have been forgotten
  // meanwhile. Only the one still in the map is closed here.
  auto it = connections_.find(conn->key);
  if ((!rst && !(conn->requestEnded && conn->responseEnded)) || it == connections_.end() ||
      it->second != conn) {
    lock.unlock();
    return;
  }
  // The caller's reference keeps the connection alive through the erase and the close.
  connections_.erase(it);
  if (conn->usageListNode != kNoIdx) idleConnByUsage_->Remove(conn->usageListNode);
  lock.unlock();
  conn->close(reportIncompletePayload_);
  SendEvent(finSeen ? ConnCloseFin : ConnCloseRst);
}

// Above the process-wide cap on buffered stream data, the connections that have waited
// longest for the rest of a message lose what they buffered first (the front of the
// recency list), until the total is back under seven eighths of the cap (so that a flood
// does not start this walk again at every packet). A connection on the capture thread
// drops its data at once; one with its own task is asked to, and its share counts as
// dropped from then on.
void TcpConnectionSniffer::dropStalledBuffers() {
  std::vector<std::shared_ptr<tcpConnection>> victims;
  // A cap of 800 gives a target of 700. Taking off an eighth cannot overflow, as multiplying by 7
  // could.
  const uint64_t target = bufferedBytesCap_ - bufferedBytesCap_ / 8;
  {
    std::lock_guard lock(global().mu);
    uint64_t total = tcpStream::BufferedBytesTotal();
    IdxType idx = idleConnByUsage_->Front();
    // The list is a ring, so the count ends the walk, not the index. An empty list has length 0
    // and is skipped.
    for (IdxType n = 0; n < idleConnByUsage_->Len() && total > target; ++n) {
      auto it = connections_.find(idleConnByUsage_->Get(idx));
      // Advanced before the checks below, so that a skipped connection does not stall the walk.
      idx = idleConnByUsage_->Next(idx);
      if (it == connections_.end()) continue;
      tcpConnection& c = *it->second;
      const uint32_t state = c.syncStatus();
      if (state != kSync && state != kAsync) continue;
      const uint64_t held = c.request.publishedBytes() + c.response.publishedBytes();
      if (held == 0) continue;
      // A running estimate, as nothing has been freed yet. The min stops it wrapping below zero:
      // 100 left with 150 held gives 0.
      total -= std::min(total, held);
      if (state == kSync) {
        victims.push_back(it->second);
      } else {
        c.askToDropBuffers();
      }
    }
  }
  // Done after the lock is released; the shared references keep these connections alive even if
  // they leave the map.
  for (auto& c : victims) c->dropBuffersForMemory();
}

bool TcpConnectionSniffer::Run(uint32_t maxConn) {
  if (maxConn == 0) log::Fatal("invalid list capacity");
  bool normalEnd = true;
  try {
    // The list and the binding keys are ready before the first packet, because onPacket uses both
    // without checking.
    idleConnByUsage_.emplace(maxConn);
    bindingKeys_.clear();
    for (const auto& b : bindings_) bindingKeys_.insert(EndpointKey(b));
    {
      std::lock_guard lock(global().mu);
      // From here GetPacketStats and nukeAllSniffers can find this sniffer.
      global().registry[device_] = this;
    }
    handle_->LoopWithCallbackAllocless(0, [this](TcpPacket& p) {
      try {
        return onPacket(p);
      } catch (const std::exception& ex) {
        // The capture library's loop is C code: nothing may unwind through it.
        failure_ = ex.what();
      } catch (...) {
        failure_ = "unknown failure";
      }
      return true;
    });
    // Raised again outside the C loop, so the handler below does the cleanup and Run returns
    // false.
    if (!failure_.empty()) throw std::runtime_error(failure_);
    std::vector<std::shared_ptr<tcpConnection>> open;
    {
      std::lock_guard lock(global().mu);
      handlerFactory_ = nullptr;
      // Copied because close must run without the lock, and the map could change while being
      // walked.
      for (auto& [k, c] : connections_) open.push_back(c);
    }
    for (auto& c : open) c->close(reportIncompletePayload_);
    open.clear();
    // Waits up to 5000 sleeps of at least 1 ms, so about five seconds or more, for the tasks to
    // finish.
    for (int i = 0; i < 5000 && activeAsyncConns.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (int n = activeAsyncConns.load(); n > 0) {
      log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, n);
    } else {
      // The workers are stopped only when no asynchronous connection is left; after a timeout they
      // stay.
      StopAsyncWorkers();
      log::Debugf("[{}] TCP sniffer: exiting", device_);
    }
    std::lock_guard lock(global().mu);
    connections_.clear();
    idleConnByUsage_.reset();
  } catch (const std::exception& ex) {
    log::Warnf("TCP sniffer exiting with panic: [{}] {}", device_, ex.what());
    normalEnd = false;
    std::vector<std::shared_ptr<tcpConnection>> open;
    {
      std::lock_guard lock(global().mu);
      handlerFactory_ = nullptr;
      for (auto& [k, c] : connections_) open.push_back(c);
      // Emptied before the closes below, so a ForgetConnection call finds no entry and returns
      // before it reaches the list, which is reset here.
      connections_.clear();
      idleConnByUsage_.reset();
    }
    // Asynchronous connections still hold their tasks: let them finish.
    for (auto& c : open)
      if (c->syncStatus() == kAsync || c->syncStatus() == kAsyncFlagged) c->close(true);
  }
  {
    std::lock_guard lock(global().mu);
    auto& reg = global().registry;
    if (auto it = reg.find(device_); it != reg.end() && it->second == this) reg.erase(it);
    // The count is read before the source is closed. Unregistering under the same lock makes
    // GetPacketStats return an error instead of asking a closed source.
    if (auto st = handle_->GetStats()) capturedAtEnd_.store(st->Captured);
    handle_->Close();
  }
  // Signalled after the final count is stored, so a listener woken by it can read CapturedAtEnd.
  if (exitedCh_) exitedCh_->close();
  // Takes the global lock itself, so it must run after the block above has released it.
  nukeAllSniffers();
  return normalEnd;
}

Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard lock(global().mu);
  auto& reg = global().registry;
  auto it = reg.find(device_);
  if (it == reg.end() || it->second != this || !handle_) return Err("EOF");
  auto st = handle_->GetStats();
  if (st) {
    st->ConnTracked = static_cast<uint32_t>(connections_.size());
    // Buffered stream data dropped to keep memory bounded, with the decode failures.
    if (auto n = tcpStream::DroppedForMemory())
      st->DecodeErr["StreamBufferDropped"] += static_cast<uint32_t>(n);
  }
  return st;
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard lock(global().mu);
  return {global().requestBytes, global().responseBytes};
}

void nukeAllSniffers() {
  std::lock_guard lock(global().mu);
  // The lock keeps the raw pointers valid here, because a sniffer's destructor needs it to
  // unregister.
  for (auto& [name, s] : global().registry) s->BreakLoop();
}

bool TakeRequestActivity() {
  // Reading and clearing in one step means a packet seen at the same moment is reported now or
  // next time, not lost.
  return g_requestSeen.exchange(0) != 0;
}
bool TakeResponseActivity() {
  return g_responseSeen.exchange(0) != 0;
}

}  // namespace qv::tcp
