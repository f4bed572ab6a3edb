// One tracked TCP connection: its request and response streams, its protocol handler, and
// the logic that orders packets, detects the turn of a conversation and decides when the
// handler is offered data.
//
// Responses are paired with requests by sequence numbers: a response is accepted only when
// it acknowledges exactly the end of the request data seen. A connection is processed on
// the capture thread (synchronous) or as a task fed through a packet queue (asynchronous)
// that the owner's shared workers run, which can also deliver stalled data after a growing
// time-out.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/chan.h"
#include "core/connection_state.h"
#include "tcp/handler.h"
#include "tcp/stream.h"
#include "tcp/workers.h"

namespace qv::tcp {

using tcpConnectionKey = uint64_t;

// Processing states of a connection.
enum SyncStatus : uint32_t {
  kSync = 0,
  kSyncFlagged = 1,
  kAsync = 2,
  kAsyncFlagged = 3,
  kClosing = 4,
  kClosed = 5,
};

class tcpConnection;

// What a connection needs of the sniffer that tracks it. Shared, so a connection's task
// can finish safely even if it outlives the sniffer's run.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual const std::string& Device() const = 0;
  virtual void SendEvent(ConnectionState ev) = 0;
  // Stops tracking a connection whose task failed (no close event is sent).
  virtual void ForgetConnection(tcpConnectionKey key, const tcpConnection* conn) = 0;
  // The workers that run this owner's asynchronous connections, started on first use.
  std::shared_ptr<Workers> AsyncWorkers();
  // Waits for the workers to end, once no asynchronous task is left: a task counts itself
  // out just before its worker lets go of the connection, and that last step must not
  // overlap the end of the process.
  void StopAsyncWorkers();

 private:
  std::shared_ptr<std::atomic<int32_t>> asyncCount_ = std::make_shared<std::atomic<int32_t>>(0);

 public:
  // Asynchronous connections whose task has not finished. The count outlives the owner:
  // a task counts itself out only after letting go of everything else.
  std::atomic<int32_t>& activeAsyncConns = *asyncCount_;
  std::shared_ptr<std::atomic<int32_t>> AsyncCount() const { return asyncCount_; }

 private:
  std::mutex workersMu_;
  std::shared_ptr<Workers> workers_;
};

// Delays of the asynchronous flush timer: the first offer comes `base` after pending data
// arrived; the delay doubles while nothing arrives, and data still pending once the delay
// passes `forceAfter` is delivered by force (0.2 + 0.4 + … + 6.4 s = 12.6 s by default).
struct FlushTiming {
  std::chrono::milliseconds base{200};
  std::chrono::milliseconds forceAfter{5000};
};

class tcpConnection : public WorkerTask, public std::enable_shared_from_this<tcpConnection> {
 public:
  tcpConnection(tcpConnectionKey key, std::unique_ptr<TcpConnectionHandler> handler,
                uint32_t streamLengthLimit);
  ~tcpConnection();

  // What one stream direction may buffer, in bytes (tests lower it).
  void SetStreamByteBudget(uint64_t bytes) { streamByteBudget_ = bytes; }

  // Places one packet and offers data to the handler when a message may be complete.
  // Returns (pending, encrypted): data of an unfinished message stays buffered; the
  // handler said the traffic cannot be decoded. The packet is referenced only during the
  // call unless it was saved into a stream.
  std::pair<bool, bool> pushPacket(TcpPacket& packet, bool reportIncompletePayload,
                                   bool captureResponses);

  // Offers one stream outside the normal push: 0 nothing delivered or dropped, 1 progress
  // with data left, 2 the stream is empty.
  int sendPartialPayload(bool isRequest, bool force, bool useTimestamp, int depth);

  // Flushes both streams to the handler and empties them.
  void pushFIN(bool reportIncompletePayload, bool timestampForResponses, bool requestsOnly);

  // Ends the connection: a synchronous one at once, an asynchronous one by telling its
  // task to finish (waiting for room in its queue).
  void close(bool reportIncompletePayload);

  // Moves the connection to a task of the owner's workers.
  void setAsyncMode(std::shared_ptr<ConnectionOwner> owner, bool reportIncompletePayload,
                    bool captureResponses, FlushTiming timing = {});

  // Hands a saved packet to the processing task (waits while its queue is full).
  void enqueue(std::unique_ptr<TcpPacket> pkt);

  // Drops what both streams buffer, giving its memory back (the process went over its cap
  // on buffered stream data); the owning thread only.
  void dropBuffersForMemory();
  // Asks the processing task to do so at its next turn, from any thread; false when a
  // request is already waiting.
  bool askToDropBuffers();

  // The processing task's turn on a worker: the queued packets, then the flush timer.
  std::optional<WorkClock::time_point> RunSlice() override;

  // Marks the traffic undecodable (0 -> 1, 2 -> 3) and empties both streams; false when
  // the connection was in neither state.
  bool flagEncryptedConnection();

  uint32_t syncStatus() const { return syncStatus_.load(); }

  // Connection information for the handler, handed over (OnConninfo) at the next change
  // of direction, once. Nothing in this agent attaches any yet; it may come from any
  // thread.
  void AttachConninfo(std::shared_ptr<MetricAgentData> info);

  // Fields the sniffer reads and writes under its lock.
  tcpConnectionKey key;
  int64_t synTs = 0;
  int64_t ackTs = 0;
  uint32_t usageListNode = 0xffffffff;
  uint32_t hintedTs = 0;
  bool seenAck = false;
  bool lastOpWasARequest = false;
  int8_t pktTraceCount = 0;
  // Directions that sent FIN: the connection stays until both have (or an RST), so the
  // answer to a request sent before a client's half-close is still paired with it.
  bool requestEnded = false;
  bool responseEnded = false;

  // Visible for tests and the sniffer's latency check.
  uint32_t nextSequenceNumber = 0;
  bool processingResponse = false;
  tcpStream request;
  tcpStream response;

 private:
  DecoderResponse callHandler(bool isRequest, Time ts, TcpReader* reader);
  // The steps of pushPacket.
  bool trimDelivered(TcpPacket& packet);
  void takeFinSequence(const TcpPacket& packet);
  void timeUncapturedResponse(const TcpPacket& packet);
  bool startsNewExchange(const TcpPacket& packet) const;
  void beginExchange(const TcpPacket& packet, bool rip);
  std::optional<uint32_t> placeInStream(const TcpPacket& packet, bool rip);
  bool shrinkAtLimit(bool isRequest, bool rip, uint32_t& count, size_t incoming);
  static uint32_t sortedPosition(const tcpStream& stream, uint32_t seq);
  void restartBeforeBuffered(const TcpPacket& packet, bool rip);
  void restartOnSyn(const TcpPacket& packet, bool rip);
  std::pair<bool, bool> deliverRequest(TcpPacket& packet, uint32_t at);
  std::pair<bool, bool> deliverResponse(TcpPacket& packet, uint32_t at);
  void discardUnansweredResponse(const TcpPacket& packet, uint32_t at, bool rip);
  // The processing task's state, touched only by the worker running it.
  struct AsyncTask {
    std::shared_ptr<ConnectionOwner> owner;
    std::shared_ptr<std::atomic<int32_t>> active;  // the owner's activeAsyncConns
    // The connection keeps itself alive until its task has finished.
    std::shared_ptr<tcpConnection> self;
    bool rip = false;
    bool captureResponses = false;
    FlushTiming timing;
    // The flush timer: off while `timeout` is zero; it fires once `timeout` passed
    // without input, offering the stream of `direction` (true: requests).
    std::chrono::milliseconds timeout{0};
    WorkClock::time_point deadline;
    bool direction = false;
    bool continued = false;  // more of the pending message arrived since the last offer
  };
  void takeQueued(std::unique_ptr<TcpPacket> pkt);
  void onFlushTimer();
  void finishTask();

  std::unique_ptr<AsyncTask> task_;
  std::shared_ptr<Workers> workers_;
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args);

  std::unique_ptr<TcpConnectionHandler> handler_;
  uint32_t streamLengthLimit_;
  uint64_t streamByteBudget_ = kStreamByteBudget;
  std::atomic<uint32_t> syncStatus_{kSync};
  std::unique_ptr<Chan<std::unique_ptr<TcpPacket>>> pktChan_;
  // The packet being pushed by the processing task; a stream that keeps it takes it over.
  std::unique_ptr<TcpPacket> incoming_;
  // Payload bytes sent to the task's queue and not yet taken, counted in the process-wide
  // total of buffered data meanwhile.
  std::atomic<uint64_t> queuedBytes_{0};
  std::atomic<bool> dropAsked_{false};
  std::atomic<std::shared_ptr<MetricAgentData>> conninfo_;
  std::atomic<bool> hasConninfo_{false};
};

// The packet trace line: label, direction, stream lengths, numbers, endpoints, flags,
// time and payload (printable bytes, then hex). Logged unless the label is "PANIC".
std::string dumpPkt(const TcpPacket& packet, const std::string& label, size_t reqLen,
                    size_t rspLen);

}  // namespace qv::tcp
