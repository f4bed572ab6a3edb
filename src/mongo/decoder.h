// The connection decoder: one per tracked connection. It follows the request/response
// rhythm of the protocol, reads wire messages, hands each to its opcode's processor,
// keeps the operations that wait for their reply, emits query events with their
// duration, pairs legacy writes with the getlasterror that acknowledges them, resumes
// after corrupt data and reports HTTP or TLS traffic on the database port.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/digest_query_id.h"
#include "mongo/event_pool.h"
#include "mongo/op_cursor_map.h"
#include "mongo/op_event.h"
#include "mongo/wire_framing.h"
#include "mongo/wire_types.h"
#include "tcp/handler.h"
#include "tcp/stream.h"

namespace qv::mongo {

enum MongoDBTransactionState : std::uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RSP_PROCESSING = 4,
  ST_RSP_PROCESSED = 5,
  ST_CORRUPTED_REQ = 6,
  ST_CORRUPTED_RSP = 7,
  ST_HTTP = 8,       // HTTP seen on the database port: everything is ignored
  ST_HTTP_DONE = 9,  // the same, after the first response
};

// "ST_INIT" ... "ST_CORRUPTED_RSP"; empty for the HTTP states.
std::string_view StateName(std::uint8_t state);

// An operation in flight.
struct queryState {
  std::shared_ptr<MongoQueryEvent> evt;
  std::string method;
  std::string metArg;          // argument text (the user name of a login, ...)
  std::uint64_t cursorID = 0;  // the cursor a legacy getMore continues
  std::uint32_t reqID = 0;     // what the reply's responseTo must match; 0: no reply
  // Waits for the next reply of a stream the server sends on its own (moreToCome): nothing
  // was asked, so without that reply there is no operation to report.
  bool continuation = false;
};

struct runningCommand {
  mongoOpcode command = 0;
  std::optional<queryState> params;
};

inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::string_view kUnknownUser = "unknown_user";

class MongoDBConnectionState : public tcp::TcpConnectionHandler {
 public:
  // Events come from `pool` when one is given (the handler factory shares one among its
  // decoders), else each is made anew.
  explicit MongoDBConnectionState(std::shared_ptr<QueryEventChan> events,
                                  std::optional<EventPool> pool = std::nullopt);

  void OnClear() override;
  void OnConninfo(const MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(tcp::Time ts, tcp::TcpReader* reader) override;
  void OnReset() override;
  tcp::DecoderResponse OnResponse(tcp::Time ts, tcp::TcpReader* reader) override;

  tcp::DecoderResponse ProcessLoop(tcp::TcpReader& reader, bool isRequest);

  // For the processors.
  void addPending(runningCommand&& entry);
  // Emits an operation completed by its own reply, timed up to the latest response data.
  void sendCustomEvent(runningCommand& entry);
  // Emits an operation that ends without its own reply (fire-and-forget, flushed at a
  // reset or a close, pushed out of the pending list): duration 0, since any response
  // time at hand belongs to another operation.
  void sendUnanswered(runningCommand& entry);
  // A new event carrying the connection's origin, user and request time.
  std::shared_ptr<MongoQueryEvent> newEvent() const;
  // The cursor map, created on first use.
  CursorMap& cursorMap();

  // State, readable by tests and the processors.
  std::uint8_t state = ST_INIT;
  tcp::Offset startingOffset;
  tcp::Time onRequestStartTs = tcp::kZeroTime;
  tcp::Time onRequestFinishTs = tcp::kZeroTime;
  tcp::Time onResponseStartTs = tcp::kZeroTime;
  tcp::Time onResponseFinishTs = tcp::kZeroTime;
  std::string origin;
  std::string user{kUnknownUser};
  // The user of a login conversation under way; it becomes the connection's user only
  // when the conversation succeeds.
  std::string loginUser;
  // The legacy write at the back of `pending` ended its delivery without its getlasterror:
  // the next request tells whether one follows.
  bool writeAwaitsGetLastError = false;
  std::deque<runningCommand> pending;
  std::unique_ptr<CursorMap> cursors;  // absent until a legacy reply opens a cursor
  std::shared_ptr<QueryEventChan> Events;
  QueryIdMemo queryIds;  // the ids of the connection's latest digests

 private:
  // Empties the pending list; `answered`: a response arrived that could not be read, so
  // its time is theirs.
  void sendAllPendings(std::string_view reason, bool answered = false);
  void publish(runningCommand& entry, std::chrono::nanoseconds duration);
  void deleteAllPendings();
  void setCorrupted(std::string_view text);
  void clearConnection();
  void clearTimes();
  void addCustomErrorQuery(std::string code, std::string text, std::string digest);
  void dumpCorrupted(tcp::TcpReader& reader, std::string_view dir, int i);
  // Reads the next message into `msg` with the connection's buffers.
  std::expected<void, WireError> nextMsg(tcp::TcpReader& reader, bool isRequest, mongoMsgType& msg);
  // Lets go of what a large message needed beyond an ordinary one, once it was used.
  void letGoOfLarge(mongoMsgType& msg);

  // The buffers every message of this connection is read into, and the records of the
  // request and the response at hand, whose storage the next message of the same kind
  // reuses. They keep
  // the size of an ordinary message; after a larger one they are let go, so an idle
  // connection holds at most about kKeptBodyBytes for the body, as much for the raw
  // request, two digests, the last small request kept to match the next against (at most
  // 2 KB, RepeatedRequest), and the elements of a request of at most kKeptElementsFrom
  // bytes: about 12 KB, 48 MB at 4 000 connections, and a few hundred bytes for ordinary
  // traffic.
  static constexpr std::size_t kKeptBodyBytes = 4 * 1024;
  static constexpr std::size_t kKeptElementsFrom = 512;
  MsgBuffers buffers_;
  mongoMsgType request_;
  mongoMsgType response_;
  // The message read after a legacy write that turned out not to be its getlasterror,
  // handled next; empty between deliveries. A member rather than a local of the read
  // loop: an empty optional of a record this size would be cleared on every delivery.
  std::optional<mongoMsgType> carried_;
  std::optional<EventPool> pool_;
};

}  // namespace qv::mongo
