#include "mongo/decoder.h"

#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "mongo/digest_query_id.h"
#include "mongo/op_processors.h"
#include "mongo/wire_framing.h"

namespace qv::mongo {

namespace {

std::string offsetText(const tcp::Offset& o) {
  return fmt::format("{{{} {}}}", o.packetIx, o.packetOffset);
}

bool isGetLastError(const mongoMsgType& msg) {
  auto* q = std::get_if<opQuery>(&msg.opArgs);
  return msg.op == kOpQuery && msg.reqID != 0 && q && q->method == "getlasterror";
}

}  // namespace

std::string_view StateName(std::uint8_t state) {
  static constexpr std::array<std::string_view, 8> kNames{
      "ST_INIT",           "ST_RESET",         "ST_REQ_PROCESSING", "ST_REQ_PROCESSED",
      "ST_RSP_PROCESSING", "ST_RSP_PROCESSED", "ST_CORRUPTED_REQ",  "ST_CORRUPTED_RSP"};
  return state < kNames.size() ? kNames[state] : std::string_view{};
}

MongoDBConnectionState::MongoDBConnectionState(std::shared_ptr<QueryEventChan> events,
                                               std::optional<EventPool> pool)
    : Events(std::move(events)), pool_(std::move(pool)) {}

std::shared_ptr<MongoQueryEvent> MongoDBConnectionState::newEvent() const {
  auto evt = pool_ ? pool_->Take() : std::make_shared<MongoQueryEvent>();
  evt->origin = origin;
  evt->user = user;
  evt->timestamp = onRequestFinishTs;
  return evt;
}

CursorMap& MongoDBConnectionState::cursorMap() {
  if (!cursors) cursors = std::make_unique<CursorMap>();
  return *cursors;
}

void MongoDBConnectionState::clearTimes() {
  onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = tcp::kZeroTime;
}

tcp::DecoderResponse MongoDBConnectionState::OnRequest(tcp::Time t, tcp::TcpReader* reader) {
  if (state == ST_CORRUPTED_REQ) {
    startingOffset.Reset();
    return tcp::DecoderConsumed;
  }
  if (state == ST_HTTP || state == ST_HTTP_DONE) return tcp::DecoderConsumed;
  if (origin.empty() && reader) origin = reader->GetOrigin();

  if (state == ST_CORRUPTED_RSP) {
    log::Debugf("{{{}}} #### OnRequest recovering from ST_CORRUPTED_RSP", origin);
    startingOffset.Reset();
    clearTimes();
    state = ST_RESET;
    deleteAllPendings();
  } else if (state == ST_INIT) {
    log::Debugf("{{{}}} #### OnRequest state {} {}", origin, state, StateName(state));
    state = ST_RESET;
  } else if (log::Enabled(log::DEBUG)) {
    // The offset's text is made only for the debug line: this runs for every request.
    log::Debugf("{{{}}} #### OnRequest state {} {} ofs={} reader={}", origin, state,
                StateName(state), offsetText(startingOffset), reader != nullptr);
  }

  if (!reader) {
    startingOffset.Reset();
    if (!pending.empty())
      log::Debugf("{{{}}} *** OnRequest EOF and {} pendings", origin, pending.size());
    return tcp::DecoderConsumed;
  }
  if (state == ST_RESET) {
    sendAllPendings("OnRequest overdue");
    onRequestStartTs = t;
  } else if (state == ST_REQ_PROCESSING) {
    reader->Load(startingOffset);
  }
  state = ST_REQ_PROCESSING;
  onRequestFinishTs = t;
  return ProcessLoop(*reader, true);
}

tcp::DecoderResponse MongoDBConnectionState::OnResponse(tcp::Time t, tcp::TcpReader* reader) {
  switch (state) {
    case ST_HTTP_DONE:
      return tcp::DecoderConsumed;
    case ST_HTTP:
      state = ST_HTTP_DONE;
      onResponseFinishTs = t;
      sendAllPendings("OnResponse NUKED", true);
      return tcp::DecoderConsumed;
    case ST_CORRUPTED_REQ:
    case ST_CORRUPTED_RSP:
      state = ST_CORRUPTED_RSP;
      startingOffset.Reset();
      return tcp::DecoderConsumed;
    default:
      break;
  }
  if (log::Enabled(log::DEBUG))
    log::Debugf("{{{}}} #### OnResponse state {} {} ofs={}", origin, state, StateName(state),
                offsetText(startingOffset));
  if (!reader) {
    onResponseFinishTs = t;
    startingOffset.Reset();
    sendAllPendings("OnResponse EOF", true);
    return tcp::DecoderConsumed;
  }
  switch (state) {
    case ST_REQ_PROCESSED:
      onResponseStartTs = t;
      [[fallthrough]];
    case ST_RSP_PROCESSING:
    case ST_RSP_PROCESSED:
      state = ST_RSP_PROCESSING;
      onResponseFinishTs = t;
      reader->Load(startingOffset);
      return ProcessLoop(*reader, false);
    default:
      // A response without a decoded request before it cannot be paired.
      startingOffset.Reset();
      return tcp::DecoderConsumed;
  }
}

tcp::DecoderResponse MongoDBConnectionState::ProcessLoop(tcp::TcpReader& reader, bool isRequest) {
  const std::string_view dir = isRequest ? "Request" : "Response";
  carried_.reset();
  mongoMsgType& msg = isRequest ? request_ : response_;
  for (int i = 0;; ++i) {
    bool have = false;
    if (carried_) {
      std::swap(msg, *carried_);
      carried_.reset();
      have = true;
    } else {
      if (reader.AtEnd()) {
        log::Debugf("{{{}}} {} consumed packets containing {} msg", origin, dir, i);
        if (state == ST_REQ_PROCESSING || state == ST_RSP_PROCESSING) ++state;
        break;
      }
      auto got = nextMsg(reader, isRequest, msg);
      if (got) {
        have = true;
      } else if (got.error().kind == WireError::Encrypted) {
        return tcp::DecoderEncrypted;
      } else if (got.error().kind == WireError::EndOfData) {
        startingOffset = reader.TrimAndSave();
        return tcp::DecoderNeedMore;
      } else if (got.error().kind == WireError::Http && i == 0) {
        log::Debugf("{{{}}} ### HTTP detected, conn nuked: {}", origin, got.error().text);
        addCustomErrorQuery("HTTP_TO_NATIVE_PORT", got.error().text,
                            "http detected in native driver port");
        state = ST_HTTP;
        break;
      } else {
        setCorrupted(got.error().text);
      }
    }

    if (have) {
      Processor proc = LookupProcessor(msg.op, isRequest);
      const mongoPayloadType* row = LookupPayload(msg.op, isRequest);
      if (proc && isRequest && writeAwaitsGetLastError) {
        // The legacy write at the back of the pending list ended its delivery; this
        // request is its getlasterror, or the write had none.
        writeAwaitsGetLastError = false;
        if (isGetLastError(msg) && !pending.empty() && pending.back().params &&
            pending.back().params->reqID == 0) {
          pending.back().params->reqID = msg.reqID;
          continue;
        }
        if (!pending.empty()) {
          runningCommand write = std::move(pending.back());
          pending.pop_back();
          sendUnanswered(write);
        }
      }
      if (proc) {
        if (row->needGetLastErr) {
          // A legacy write is acknowledged by the reply to a getlasterror sent right
          // after it; the write takes that request's id and the getlasterror vanishes.
          // A getlasterror not yet delivered (sent in a later segment) is waited for.
          msg.reqID = 0;
          mongoMsgType& next = carried_.emplace();
          auto got = nextMsg(reader, isRequest, next);
          if (!got || isGetLastError(next)) {
            if (got) msg.reqID = next.reqID;
            carried_.reset();
          }
          if (!got && got.error().kind == WireError::EndOfData) writeAwaitsGetLastError = true;
        }
        auto st = proc(*this, msg);
        if (!st) {
          setCorrupted(fmt::format(
              "corruption detected processing {}[{}] op=[{}] reqID={} rspTo={} args={} err=[{}]",
              dir, i, OpcodeName(msg.op), msg.reqID, msg.rspTo, FormatArgs(msg.opArgs),
              st.error()));
        } else if (log::Enabled(log::DEBUG)) {
          log::Debugf("{{{}}} {}[{}] processed op=[{}] reqID={} rspTo={} args={}", origin, dir, i,
                      OpcodeName(msg.op), msg.reqID, msg.rspTo, FormatArgs(msg.opArgs));
        }
      }
      letGoOfLarge(msg);
    }

    if (state == ST_CORRUPTED_REQ || state == ST_CORRUPTED_RSP) {
      dumpCorrupted(reader, dir, i);
      break;
    }
  }
  startingOffset.Reset();
  reader.Clear();
  return tcp::DecoderConsumed;
}

std::expected<void, WireError> MongoDBConnectionState::nextMsg(tcp::TcpReader& reader,
                                                               bool isRequest, mongoMsgType& msg) {
  auto got = GetMsg(reader, isRequest, buffers_, msg);
  if (!got) letGoOfLarge(msg);
  return got;
}

void MongoDBConnectionState::letGoOfLarge(mongoMsgType& msg) {
  if (auto* rec = std::get_if<opQuery>(&msg.opArgs)) {
    if (rec->bson.capacity() > kKeptBodyBytes) {
      msg.opArgs.emplace<std::monostate>();
    } else if (msg.msgLen > static_cast<std::int32_t>(kKeptElementsFrom + 16)) {
      // Also the elements of a large request (its body, the message less its 16-byte
      // header, over kKeptElementsFrom) that was refused after they were built.
      bson::D().swap(rec->bdoc);
    }
  }
  if (buffers_.body.capacity() > kKeptBodyBytes) std::vector<std::uint8_t>().swap(buffers_.body);
}

void MongoDBConnectionState::dumpCorrupted(tcp::TcpReader& reader, std::string_view dir, int i) {
  if (!log::Enabled(log::DEBUG)) return;
  reader.Load(startingOffset);
  std::uint32_t n = std::min<std::uint32_t>(reader.RemainingBytes(), 100);
  std::vector<std::uint8_t> buf(n);
  if (!reader.Read(buf).ok()) return;
  std::string text, hex;
  for (auto b : buf) {
    text.push_back(b >= 32 && b <= 126 ? char(b) : '.');
    hex += fmt::format("{:02x}", b);
  }
  log::Debugf("{{{}}} {}[{}] ### corrupted {}:[{}][{}]", origin, dir, i, n, text, hex);
}

void MongoDBConnectionState::setCorrupted(std::string_view text) {
  if (state >= ST_CORRUPTED_REQ) return;
  state = state <= ST_REQ_PROCESSED ? ST_CORRUPTED_REQ : ST_CORRUPTED_RSP;
  deleteAllPendings();
  log::Debugf("{{{}}} FN={} ERR=[{}]", origin, "ProcessLoop", text);
}

void MongoDBConnectionState::addPending(runningCommand&& entry) {
  if (pending.size() >= kMaxPending) {
    runningCommand oldest = std::move(pending.front());
    pending.pop_front();
    sendUnanswered(oldest);
  }
  pending.push_back(std::move(entry));
}

void MongoDBConnectionState::sendCustomEvent(runningCommand& entry) {
  std::chrono::nanoseconds duration{0};
  if (onResponseFinishTs != tcp::kZeroTime && entry.params && entry.params->evt) {
    auto d = onResponseFinishTs - entry.params->evt->timestamp;
    if (d.count() > 0) duration = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  publish(entry, duration);
}

void MongoDBConnectionState::sendUnanswered(runningCommand& entry) {
  if (entry.params && entry.params->continuation) return;
  publish(entry, std::chrono::nanoseconds(0));
}

void MongoDBConnectionState::publish(runningCommand& entry, std::chrono::nanoseconds duration) {
  if (!entry.params || !entry.params->evt) {
    log::Warnf("sendCustomEvent: params nil");
    return;
  }
  auto evt = std::move(entry.params->evt);
  evt->duration = duration;
  Events->send(std::move(evt));
}

void MongoDBConnectionState::sendAllPendings(std::string_view reason, bool answered) {
  writeAwaitsGetLastError = false;
  if (pending.empty()) return;
  log::Debugf("{{{}}} *** {} has {} pending", origin, reason, pending.size());
  while (!pending.empty()) {
    runningCommand entry = std::move(pending.front());
    pending.pop_front();
    if (entry.params && entry.params->continuation &&
        (!answered || onResponseFinishTs == tcp::kZeroTime))
      continue;
    if (answered) {
      sendCustomEvent(entry);
    } else {
      sendUnanswered(entry);
    }
  }
}

void MongoDBConnectionState::deleteAllPendings() {
  log::Debugf("deleteAllPendings {}", pending.size());
  pending.clear();
  writeAwaitsGetLastError = false;
}

void MongoDBConnectionState::addCustomErrorQuery(std::string code, std::string text,
                                                 std::string digest) {
  auto evt = std::make_shared<MongoQueryEvent>();
  evt->query = QueryId(digest);
  evt->origin = origin;
  evt->digest = std::move(digest);
  evt->SetText(std::move(text));
  evt->errors = std::move(code);
  evt->action = "query";
  evt->verb = "invalid";
  evt->database = "unknown_database";
  evt->user = std::string(kUnknownUser);
  evt->timestamp = onRequestFinishTs;
  addPending({0, queryState{std::move(evt), {}, {}, 0, 0}});
}

void MongoDBConnectionState::OnReset() {
  if (state == ST_HTTP || state == ST_HTTP_DONE) return;
  log::Debugf("{{{}}} #### OnReset state {} {}", origin, state, StateName(state));
  sendAllPendings("OnReset");
  startingOffset.Reset();
  clearTimes();
  state = ST_RESET;
}

void MongoDBConnectionState::OnClear() {
  log::Debugf("{{{}}} #### OnClear state {} {}", origin, state, StateName(state));
  sendAllPendings("OnClear");
  clearConnection();
}

void MongoDBConnectionState::clearConnection() {
  startingOffset.Reset();
  clearTimes();
  origin.clear();
  pending.clear();
  cursors.reset();
  user = std::string(kUnknownUser);
  loginUser.clear();
  writeAwaitsGetLastError = false;
  state = ST_INIT;
}

}  // namespace qv::mongo
