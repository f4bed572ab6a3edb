#include "tcp/connection.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "core/log.h"
#include "tcp/seq.h"

namespace qv::tcp {

using capture::kTcpAck;
using capture::kTcpFin;
using capture::kTcpRst;
using capture::kTcpSyn;

namespace {
// Publishes both streams' byte counts to the process-wide total when a step of the
// connection ends, by whichever return. It guards the steps the owning thread starts
// (a push, a flag, a close, the task's timer and end); the flushes they call run inside.
class publishOnExit {
 public:
  explicit publishOnExit(tcpConnection& c) : c_(c) {}
  publishOnExit(const publishOnExit&) = delete;
  publishOnExit& operator=(const publishOnExit&) = delete;
  ~publishOnExit() {
    c_.request.PublishBytes();
    c_.response.PublishBytes();
  }

 private:
  tcpConnection& c_;
};
}  // namespace

tcpConnection::tcpConnection(tcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> handler,
                             uint32_t streamLengthLimit)
    : key(k), handler_(std::move(handler)), streamLengthLimit_(streamLengthLimit) {}

tcpConnection::~tcpConnection() {
  // Packets still queued when the queue went away were never taken.
  if (const uint64_t q = queuedBytes_.load(); q != 0)
    tcpStream::AddInFlight(-static_cast<int64_t>(q));
}

template <typename... Args>
void tcpConnection::trace(fmt::format_string<Args...> f, Args&&... args) {
  if (pktTraceCount > 0) log::Printf("{}", fmt::format(f, std::forward<Args>(args)...));
}

DecoderResponse tcpConnection::callHandler(bool isRequest, Time ts, TcpReader* reader) {
  if (!handler_) return DecoderConsumed;
  return isRequest ? handler_->OnRequest(ts, reader) : handler_->OnResponse(ts, reader);
}

std::pair<bool, bool> tcpConnection::pushPacket(TcpPacket& packet, bool rip,
                                                bool captureResponses) {
  publishOnExit publish(*this);
  const bool isRequest = packet.IsRequest;
  if (!captureResponses) {
    if (!(packet.Flags & kTcpSyn)) packet.AckSeq = (isRequest ? request : response).lastAck;
    if (!isRequest) {
      timeUncapturedResponse(packet);
      return {false, false};
    }
  }
  const bool fin = (packet.Flags & kTcpFin) && !(packet.Flags & kTcpSyn);
  if (fin && packet.Payload.empty()) {
    takeFinSequence(packet);
    return {false, false};
  }
  if (!trimDelivered(packet)) return {false, false};
  std::optional<uint32_t> at;
  if (startsNewExchange(packet)) {
    beginExchange(packet, rip);
    at = 0;
  } else {
    at = placeInStream(packet, rip);
    if (!at) return {false, false};
  }
  if (packet.Flags & kTcpSyn) {
    restartOnSyn(packet, rip);
    return {false, false};
  }
  if (isRequest) {
    auto result = deliverRequest(packet, *at);
    if (fin) takeFinSequence(packet);
    return result;
  }
  if (nextSequenceNumber == packet.AckSeq) return deliverResponse(packet, *at);
  discardUnansweredResponse(packet, *at, rip);
  return {false, false};
}

// A late retransmission (a copy of bytes this direction already delivered, arriving after
// the conversation moved on) must not start an exchange of its own: data wholly before the
// delivered position is dropped, a segment overlapping it keeps only its new bytes. Data
// far behind is no retransmission but a new sequence space (a reused port whose SYN was
// not seen) and is taken as it comes.
bool tcpConnection::trimDelivered(TcpPacket& packet) {
  constexpr uint32_t kLateWindow = 1u << 24;
  const tcpStream& own = packet.IsRequest ? request : response;
  if (packet.Payload.empty() || (packet.Flags & kTcpSyn) || !own.delivered) return true;
  const uint32_t delivered = *own.delivered;
  const uint32_t len = static_cast<uint32_t>(packet.Payload.size());
  if (!SeqBefore(packet.Seq, delivered) || delivered - packet.Seq > kLateWindow) return true;
  const uint32_t old = delivered - packet.Seq;
  if (old >= len) {
    trace("Late retransmission discarded seq={} len={} delivered={}", packet.Seq, len, delivered);
    return false;
  }
  trace("Late retransmission trimmed seq={} len={} delivered={}", packet.Seq, len, delivered);
  packet.Payload = packet.Payload.subspan(old);
  packet.Seq = delivered;
  return true;
}

// A client's FIN takes one sequence number after its data: a server that answers after
// the half-close acknowledges it too, and that answer still belongs to the requests seen.
void tcpConnection::takeFinSequence(const TcpPacket& packet) {
  if (!packet.IsRequest) return;
  const uint32_t finSeq = packet.Seq + static_cast<uint32_t>(packet.Payload.size());
  if (nextSequenceNumber != 0 && nextSequenceNumber == finSeq) nextSequenceNumber = finSeq + 1;
}

// Responses are not kept: only their timing matters.
void tcpConnection::timeUncapturedResponse(const TcpPacket& packet) {
  sendPartialPayload(true, false, true, 0);
  if (handler_) handler_->OnResponse(packet.Timestamp, nullptr);
}

// The packet starts a new exchange when the other direction has data, the acknowledgement
// moved, or a request follows a response.
bool tcpConnection::startsNewExchange(const TcpPacket& packet) const {
  const bool isRequest = packet.IsRequest;
  const tcpStream& own = isRequest ? request : response;
  const tcpStream& other = isRequest ? response : request;
  return !other.empty() || packet.AckSeq != own.lastAck || (isRequest && processingResponse);
}

// Flushes what the previous exchange left and resets the handler where the conversation
// lost its rhythm. The packet goes at the front of its emptied stream.
void tcpConnection::beginExchange(const TcpPacket& packet, bool rip) {
  const bool isRequest = packet.IsRequest;
  tcpStream& own = isRequest ? request : response;
  tcpStream& other = isRequest ? response : request;
  trace(
      "Changed direction isRequest={} processingResponse={} own={} other={} lastAck={} "
      "ackSeq={}",
      isRequest, processingResponse, own.size(), other.size(), own.lastAck, packet.AckSeq);
  if (!own.empty() || !other.empty()) {
    const bool ownHadPackets = !own.empty();
    const bool wasProcessingResponse = processingResponse;
    if (isRequest || ownHadPackets || processingResponse) {
      pushFIN(rip, true, false);
    } else {
      // The first response after buffered request data: when it acknowledges exactly
      // the buffered bytes, the request is complete and only it needs flushing.
      TcpReader rr(request);
      if (own.lastAck == 0 ||
          (SeqBefore(own.lastAck, packet.AckSeq) &&
           rr.RemainingBytes() == static_cast<uint32_t>(packet.AckSeq - own.lastAck))) {
        pushFIN(rip, true, true);
      } else {
        pushFIN(rip, true, false);
      }
    }
    if (isRequest) {
      if (handler_) handler_->OnReset();
      processingResponse = false;
      nextSequenceNumber = 0;
    } else if (ownHadPackets) {
      trace("Fixing response->response");
      if (handler_) handler_->OnReset();
      processingResponse = false;
    } else if (wasProcessingResponse) {
      trace("Reset phantom response");
      if (handler_) handler_->OnReset();
      processingResponse = false;
    }
  } else if (isRequest || processingResponse) {
    const bool sameSide = isRequest ? !processingResponse : processingResponse;
    if (sameSide && packet.AckSeq != own.lastAck) pushFIN(rip, true, false);
    if (handler_) handler_->OnReset();
    processingResponse = false;
  }
  other.clear();
  own.lastAck = packet.AckSeq;
  own.lastSeq = packet.Seq;
  // The flag keeps the hand-over off the common path: exchanging an atomic shared
  // pointer takes its lock, twice per round trip for information rarely attached.
  if (hasConninfo_.load(std::memory_order_acquire)) {
    hasConninfo_.store(false, std::memory_order_relaxed);
    if (auto info = conninfo_.exchange(nullptr); info && handler_) handler_->OnConninfo(*info);
  }
}

void tcpConnection::AttachConninfo(std::shared_ptr<MetricAgentData> info) {
  conninfo_.store(std::move(info));
  hasConninfo_.store(true, std::memory_order_release);
}

// Finds the packet's place in its stream by sequence number, within the stream length
// limit. No value: the packet is dropped (a duplicate, or a runaway stream).
std::optional<uint32_t> tcpConnection::placeInStream(const TcpPacket& packet, bool rip) {
  const bool isRequest = packet.IsRequest;
  tcpStream& own = isRequest ? request : response;
  uint32_t b = own.size();
  if (!shrinkAtLimit(isRequest, rip, b, packet.Payload.size())) return std::nullopt;
  uint32_t e = 0;
  if (b > 0) {
    if (SeqBefore(own.back().Seq, packet.Seq)) {
      e = b;
      own.lastSeq = packet.Seq;
    } else {
      e = sortedPosition(own, packet.Seq);
      if (own.at(e).Seq == packet.Seq) {
        trace("Dupe packet discarded");
        return std::nullopt;
      }
      if (e == 0) {
        restartBeforeBuffered(packet, rip);
        b = 0;
      }
    }
  }
  if (b == 0) {
    if (own.lastSeq != 0 && packet.Seq == own.lastSeq) {
      trace("Dupe packet discarded (empty buf)");
      return std::nullopt;
    }
    own.lastSeq = packet.Seq;
    e = 0;
  }
  return e;
}

// A stream at its limit gets one forced chance to shrink; one that stays at the limit is
// a runaway: its data is forgotten and it takes nothing more until it is emptied. Updates
// `count` to the stream's length; false when the packet must be dropped.
bool tcpConnection::shrinkAtLimit(bool isRequest, bool rip, uint32_t& count, size_t incoming) {
  tcpStream& own = isRequest ? request : response;
  // The packet limit, or the byte budget: with segmentation offload one captured
  // segment can be 64 KB, so packets alone do not bound what a stream holds.
  auto atLimit = [&] {
    return count > 0 && ((streamLengthLimit_ != 0 && count >= streamLengthLimit_) ||
                         own.bytes() + incoming > streamByteBudget_);
  };
  if (rip && atLimit() && !own.at(0).Payload.empty()) {
    uint32_t before = count;
    if (sendPartialPayload(isRequest, true, true, 0) != 0) {
      count = own.size();
      trace("managed to shrink packets from {} to {}", before, count);
    }
  }
  if (atLimit()) {
    if (!own.at(0).Payload.empty()) {
      trace("Overload - nuking buffer");
      own.dropPayloads();
      tcpStream::CountDroppedForMemory();
    }
    return false;
  }
  return true;
}

// Index of the first buffered packet whose sequence number is not below `seq`.
uint32_t tcpConnection::sortedPosition(const tcpStream& stream, uint32_t seq) {
  uint32_t lo = 0, hi = stream.size();
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (SeqBefore(stream.at(mid).Seq, seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A retransmission from before everything buffered: start over from it.
void tcpConnection::restartBeforeBuffered(const TcpPacket& packet, bool rip) {
  trace("Preventing pkt prepending");
  pushFIN(rip, false, false);
  if (handler_) handler_->OnClear();
  processingResponse = false;
  (packet.IsRequest ? response : request).clear();
  nextSequenceNumber = 0;
  // This direction starts over from the packet, behind what was flushed.
  (packet.IsRequest ? request : response).delivered.reset();
}

// A SYN restarts the conversation; the packet itself is not kept.
void tcpConnection::restartOnSyn(const TcpPacket& packet, bool rip) {
  trace("SYN -> push & clear");
  pushFIN(rip, false, false);
  if (handler_) handler_->OnClear();
  processingResponse = false;
  if (packet.IsRequest) nextSequenceNumber = packet.Seq + 1;
  // A new sequence space: data of this direction starts right after the SYN.
  if (packet.IsRequest) response.delivered.reset();
  (packet.IsRequest ? request : response).delivered = packet.Seq + 1;
}

// Request data is offered to the handler when it lands at the front of the stream; a
// packet placed behind others waits for the gap before it to fill.
std::pair<bool, bool> tcpConnection::deliverRequest(TcpPacket& packet, uint32_t at) {
  bool pending = false, encrypted = false;
  request.insert(at, &packet);
  if (at > 0) {
    request.saveAt(at, &incoming_);
    pending = true;
  } else {
    TcpReader reader(request);
    switch (callHandler(true, packet.Timestamp, &reader)) {
      case DecoderNeedMore:
        pending = true;
        break;
      case DecoderConsumed:
        request.clear();
        break;
      case DecoderEncrypted:
        request.clear();
        encrypted = true;
        break;
    }
    // Whatever the handler left in the stream must outlive the capture record.
    request.saveAll(&incoming_);
  }
  response.clear();
  processingResponse = false;
  const uint32_t end = packet.Seq + static_cast<uint32_t>(packet.Payload.size());
  // The furthest end seen (0: none yet), compared modulo 2^32.
  nextSequenceNumber =
      packet.Payload.empty() || nextSequenceNumber == 0 || SeqBefore(nextSequenceNumber, end)
          ? end
          : nextSequenceNumber;
  return {pending, encrypted};
}

// A response that acknowledges exactly the request data seen.
std::pair<bool, bool> tcpConnection::deliverResponse(TcpPacket& packet, uint32_t at) {
  response.insert(at, &packet);
  bool consumed = false;
  if (at == 0) {
    TcpReader reader(response);
    consumed = callHandler(false, packet.Timestamp, &reader) == DecoderConsumed;
  }
  if (consumed) {
    response.clear();
  } else {
    response.saveAll(&incoming_);
  }
  request.clear();
  processingResponse = true;
  return {!consumed, false};
}

// The response does not answer the requests seen: flush, and wait for the next request.
void tcpConnection::discardUnansweredResponse(const TcpPacket& packet, uint32_t at, bool rip) {
  if (pktTraceCount > 0 || !response.empty() || !request.empty()) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={} "
        "cntOtherPackets={}",
        nextSequenceNumber, packet.AckSeq, at, response.size(), request.size());
  }
  pushFIN(rip, true, false);
  if (handler_) handler_->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
}

int tcpConnection::sendPartialPayload(bool isRequest, bool force, bool useTimestamp, int depth) {
  tcpStream& stream = isRequest ? request : response;
  if (stream.empty()) return 2;
  TcpReader reader(stream);
  PayloadStatsResult st = reader.PayloadStats();
  const uint32_t c = st.packetsLeft;
  const uint32_t d = st.readablePackets;
  const uint32_t before = stream.size();
  Time ts = (useTimestamp && d > 0) ? stream.at(d - 1).Timestamp : kZeroTime;
  callHandler(isRequest, ts, &reader);
  processingResponse = !isRequest;

  auto outcome = [&](const std::string& what) {
    trace("sendPartialPayload[ {} ]  force = {}   totalPackets = {}   readablePackets = {} {}",
          depth, force, c, d, what);
  };
  if (stream.size() == before) {  // the handler consumed nothing
    if (!force && c - d <= 16) {
      outcome(" : fail");
      return 0;
    }
    // Drop what could not be delivered. With nothing readable at the front (a packet
    // whose payload was discarded), drop that packet, so a forced flush always advances.
    stream.eraseFront(std::max<uint32_t>(d, 1));
    callHandler(isRequest, ts, nullptr);
    if (!stream.empty()) {
      int r = sendPartialPayload(isRequest, false, false, depth + 1);
      outcome(" : discard & retry");
      return r == 2 ? 2 : 1;
    }
    outcome(" : discard");
    return 2;
  }
  if (!stream.empty()) {
    outcome(fmt::format(" : sent {}", before - stream.size()));
    return 1;
  }
  outcome(" : cleared");
  return 2;
}

void tcpConnection::pushFIN(bool rip, bool timestampForResponses, bool requestsOnly) {
  if (rip) {
    const bool requestHadPackets = !request.empty();
    if (requestHadPackets) {
      bool useTs = true;
      while (sendPartialPayload(true, true, useTs, 0) != 2) useTs = false;
      request.clear();
    }
    if (!requestsOnly) {
      if (!requestHadPackets && !response.empty()) {
        bool useTs = timestampForResponses;
        while (sendPartialPayload(false, true, useTs, 0) != 2) useTs = false;
      }
      if (handler_) handler_->OnResponse(kZeroTime, nullptr);
      response.clear();
    }
    return;
  }
  auto flush = [&](tcpStream& s, bool isRequest) {
    if (s.size() > 1) {
      while (!s.empty() && !s.at(0).Payload.empty()) {
        uint32_t before = s.size();
        TcpReader reader(s);
        callHandler(isRequest, s.back().Timestamp, &reader);
        processingResponse = !isRequest;
        if (s.size() >= before || s.empty()) break;
      }
    }
    s.clear();
  };
  flush(request, true);
  flush(response, false);
}

bool tcpConnection::flagEncryptedConnection() {
  publishOnExit publish(*this);
  uint32_t s = kSync;
  bool ok = syncStatus_.compare_exchange_strong(s, kSyncFlagged);
  if (!ok) {
    s = kAsync;
    ok = syncStatus_.compare_exchange_strong(s, kAsyncFlagged);
  }
  if (ok) {
    request.clear();
    response.clear();
  }
  return ok;
}

void tcpConnection::close(bool rip) {
  for (;;) {
    uint32_t s = syncStatus_.load();
    if (s == kAsync || s == kAsyncFlagged) {
      if (!syncStatus_.compare_exchange_weak(s, kClosing)) continue;
      pktChan_->send(nullptr);  // the task finishes when it reaches this
      workers_->Wake(shared_from_this());
      return;
    }
    if (s == kClosing || s == kClosed) return;
    break;
  }
  // Only now are the streams this thread's: an asynchronous connection's belong to its task.
  publishOnExit publish(*this);
  try {
    if (syncStatus_.load() == kSync) pushFIN(rip, false, false);
    if (handler_) handler_->OnClear();
  } catch (const std::exception& ex) {
    log::Debugf("closing connection {:x}: {}", key, ex.what());
  }
  processingResponse = false;
  handler_.reset();
  request.clear();
  response.clear();
  syncStatus_.store(kClosed);
}

std::shared_ptr<Workers> ConnectionOwner::AsyncWorkers() {
  std::lock_guard lock(workersMu_);
  if (!workers_) workers_ = std::make_shared<Workers>(Workers::DefaultThreads());
  return workers_;
}

void ConnectionOwner::StopAsyncWorkers() {
  std::shared_ptr<Workers> workers;
  {
    std::lock_guard lock(workersMu_);
    workers = workers_;
  }
  if (workers) workers->Stop();
}

void tcpConnection::setAsyncMode(std::shared_ptr<ConnectionOwner> owner, bool rip,
                                 bool captureResponses, FlushTiming timing) {
  syncStatus_.store(kAsync);
  owner->activeAsyncConns.fetch_add(1);
  pktChan_ = std::make_unique<Chan<std::unique_ptr<TcpPacket>>>(100);
  workers_ = owner->AsyncWorkers();
  // The task keeps the connection and its owner alive until it has finished; the sniffer
  // waits for every such task through activeAsyncConns before it lets go.
  task_ = std::make_unique<AsyncTask>();
  task_->active = owner->AsyncCount();
  task_->owner = std::move(owner);
  task_->self = shared_from_this();
  task_->rip = rip;
  task_->captureResponses = captureResponses;
  task_->timing = timing;
}

void tcpConnection::enqueue(std::unique_ptr<TcpPacket> pkt) {
  if (!pktChan_) return;
  const uint64_t n = pkt ? pkt->Payload.size() : 0;
  queuedBytes_.fetch_add(n, std::memory_order_relaxed);
  tcpStream::AddInFlight(static_cast<int64_t>(n));
  pktChan_->send(std::move(pkt));
  workers_->Wake(shared_from_this());
}

void tcpConnection::dropBuffersForMemory() {
  publishOnExit publish(*this);
  if (request.bytes() + response.bytes() == 0) return;
  request.dropPayloads();
  response.dropPayloads();
  tcpStream::CountDroppedForMemory();
}

bool tcpConnection::askToDropBuffers() {
  if (dropAsked_.exchange(true)) return false;
  if (workers_) workers_->Wake(shared_from_this());
  return true;
}

std::optional<WorkClock::time_point> tcpConnection::RunSlice() {
  // A bounded share of the queue per turn, so one busy connection does not hold a worker
  // while others wait.
  constexpr int kPacketsPerTurn = 64;
  if (!task_) return std::nullopt;
  try {
    if (dropAsked_.exchange(false)) dropBuffersForMemory();
    for (int n = 0; n < kPacketsPerTurn; ++n) {
      std::unique_ptr<TcpPacket> pkt;
      if (pktChan_->tryRecv(pkt) == RecvStatus::Empty) {
        if (task_->timeout.count() == 0) return std::nullopt;
        if (WorkClock::now() < task_->deadline) return task_->deadline;
        onFlushTimer();
        return task_->timeout.count() == 0 ? std::nullopt : std::optional(task_->deadline);
      }
      if (!pkt) {  // closed, or the end of the queue
        finishTask();
        return std::nullopt;
      }
      takeQueued(std::move(pkt));
    }
  } catch (const std::exception& ex) {
    log::Warnf("Recovered from panic: [{}] {}", task_->owner->Device(), ex.what());
    task_->owner->ForgetConnection(key, this);
    finishTask();
    return std::nullopt;
  }
  return WorkClock::now();  // more is queued: come back after the others had their turn
}

// One packet from the queue. Data of an unfinished message arms the flush timer; more of
// the same direction while it runs marks the message as continued; anything else stops it.
// The time-out counts from the last packet taken.
void tcpConnection::takeQueued(std::unique_ptr<TcpPacket> pkt) {
  AsyncTask& t = *task_;
  const uint64_t n = pkt->Payload.size();
  queuedBytes_.fetch_sub(n, std::memory_order_relaxed);
  tcpStream::AddInFlight(-static_cast<int64_t>(n));
  const uint32_t s = syncStatus_.load();
  if (s != kAsyncFlagged && s != kSyncFlagged) {
    const bool isRequest = pkt->IsRequest;
    incoming_ = std::move(pkt);
    auto [pending, encrypted] = pushPacket(*incoming_, t.rip, t.captureResponses);
    incoming_.reset();
    if (encrypted) {
      if (flagEncryptedConnection()) t.owner->SendEvent(ConnEncrypted);
      t.timeout = std::chrono::milliseconds{0};
    } else if (pending && t.rip) {
      if (t.timeout.count() != 0 && isRequest == t.direction) {
        t.continued = true;
      } else {
        t.timeout = t.timing.base;
        t.direction = isRequest;
        t.continued = false;
      }
    } else {
      t.timeout = std::chrono::milliseconds{0};
      t.continued = false;
    }
  }
  t.deadline = WorkClock::now() + t.timeout;
}

// The time-out passed without input. Until the delay passes `forceAfter`, a message that
// did not grow is only waited for longer; one that grew is offered again. Past it the data
// is delivered by force.
void tcpConnection::onFlushTimer() {
  publishOnExit publish(*this);
  AsyncTask& t = *task_;
  if (!t.continued && t.timeout <= t.timing.forceAfter) {
    t.timeout *= 2;
  } else {
    int r = sendPartialPayload(t.direction, t.timeout > t.timing.forceAfter, true, 0);
    if (r == 0) {
      t.timeout *= 2;
    } else if (r == 1) {
      t.timeout = t.timing.base;
    } else {
      t.timeout = std::chrono::milliseconds{0};
    }
    t.continued = false;
  }
  t.deadline = WorkClock::now() + t.timeout;
}

void tcpConnection::finishTask() {
  publishOnExit publish(*this);
  // The task's state goes first: a failure below must not find it again.
  std::unique_ptr<AsyncTask> t = std::move(task_);
  try {
    if (syncStatus_.load() != kAsyncFlagged) pushFIN(t->rip, true, false);
    if (handler_) handler_->OnClear();
  } catch (const std::exception& ex) {
    log::Warnf("Recovered from panic: [{}] {}", t->owner->Device(), ex.what());
  }
  processingResponse = false;
  pktChan_->close();
  handler_.reset();
  request.clear();
  response.clear();
  syncStatus_.store(kClosed);
  // Counted out last: the sniffer's run waits for the count, and once it is zero the
  // process may end at any moment. The owner is let go of before, so this worker never
  // ends the sniffer (or anything else) while the process exits.
  std::shared_ptr<std::atomic<int32_t>> active = std::move(t->active);
  t.reset();
  active->fetch_sub(1);
}

std::string dumpPkt(const TcpPacket& p, const std::string& label, size_t reqLen, size_t rspLen) {
  std::string flags;
  if (p.Flags & kTcpFin) flags += "FIN ";
  if (p.Flags & kTcpSyn) flags += "SYN ";
  if (p.Flags & kTcpRst) flags += "RST ";
  if (p.Flags & kTcpAck) flags += "ACK ";
  if (!flags.empty()) flags.pop_back();
  std::string line = fmt::format(
      "PKT[{}-{}]: reqLen={} rspLen={} seq:{} ackseq:{} {}->{} FLG:[{}] TS:[{:%Y-%m-%d %H:%M:%S} "
      "UTC] PLD:{}:",
      label, p.IsRequest ? "REQ" : "RSP", reqLen, rspLen, p.Seq, p.AckSeq, p.GetSrc(), p.GetDst(),
      flags, p.Timestamp, p.Payload.size());
  for (uint8_t c : p.Payload) {
    if (line.size() >= 2000) {
      line += ">>>";
      break;
    }
    line += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
  }
  if (!p.Payload.empty()) {
    line += " HEXPLD:";
    size_t n = std::min<size_t>(p.Payload.size(), 2000);
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      line += kHex[p.Payload[i] >> 4];
      line += kHex[p.Payload[i] & 0xf];
    }
  }
  if (label != "PANIC") log::Printf("{}", line);
  return line;
}

}  // namespace qv::tcp
