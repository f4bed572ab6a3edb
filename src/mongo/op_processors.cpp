#include "mongo/op_processors.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/split.h"
#include "core/strconv.h"
#include "mongo/digest_method_table.h"
#include "mongo/digest_query.h"
#include "mongo/digest_query_id.h"

namespace qv::mongo {

using namespace std::string_view_literals;

namespace {

// Cuts a digest text to `max-digest-length` bytes; true when it was longer.
bool cutDigest(std::string& text) {
  if (text.size() <= MaxDigestLength()) return false;
  text.resize(MaxDigestLength());
  return true;
}

// Gives `from`'s text to `to`. A long text trades places with `to`'s (both keep their
// storage); a short one, which the string may hold inline, is copied: that costs less
// than trading two inline buffers.
void take(std::string& to, std::string& from) {
  constexpr std::size_t kShort = 15;
  if (from.size() <= kShort) {
    to.assign(from);
  } else {
    to.swap(from);
  }
}

// The event of a request, with its identity but the digest filled in. The texts are
// copied into the event, whose storage a reused event already has.
std::shared_ptr<MongoQueryEvent> identifiedEvent(MongoDBConnectionState& st,
                                                 std::string_view action, std::string_view verb,
                                                 std::string_view database) {
  auto evt = st.newEvent();
  evt->action.assign(action);
  evt->verb.assign(verb);
  evt->database.assign(database);
  return evt;
}

// The same with its digest and query identifier.
std::shared_ptr<MongoQueryEvent> requestEvent(MongoDBConnectionState& st, std::string_view action,
                                              std::string_view verb, std::string_view database,
                                              std::string_view digest) {
  auto evt = identifiedEvent(st, action, verb, database);
  evt->digest.assign(digest);
  evt->query = st.queryIds(evt->digest);
  return evt;
}

// Parks the operation until its reply, or emits it at once when none is expected.
void pendOrEmit(MongoDBConnectionState& st, mongoOpcode command, queryState qs) {
  runningCommand entry{command, std::move(qs)};
  if (entry.params->reqID != 0 || st.writeAwaitsGetLastError) {
    st.addPending(std::move(entry));
  } else {
    st.sendUnanswered(entry);
  }
}

// Fills the sample text source of a request (fill(BsonStringer&)); without document bytes
// there is nothing to render and the event says why.
template <typename Fill>
void setSource(MongoQueryEvent& evt, Fill&& fill) {
  evt.FillSource([&](BsonStringer& source) {
    fill(source);
    if (source.RawDocuments().empty() && source.BsonD.empty())
      evt.textEmptyReason = "payload-too-long";
  });
}

// The oldest pending operation that the reply answers, taken off the list.
Result<runningCommand> takeMatching(MongoDBConnectionState& st, const mongoMsgType& msg) {
  for (auto it = st.pending.begin(); it != st.pending.end(); ++it) {
    if (it->params && it->params->reqID == msg.rspTo) {
      Result<runningCommand> entry(std::move(*it));
      // Usually the only one: taken from the back, so that a connection that alternates a
      // request and its reply keeps using the same slot of the deque rather than moving
      // along it (which allocates a new block every few requests).
      if (st.pending.size() == 1) {
        st.pending.pop_back();
      } else {
        st.pending.erase(it);
      }
      return entry;
    }
  }
  return Err(fmt::format("processor_reply unmatched rspTo={} pendingCount={}", msg.rspTo,
                         st.pending.size()));
}

// A successful login makes its user the connection's user for later requests. A SASL
// conversation (saslStart, saslContinue...) succeeds only with its last reply ("done"
// and no error): SCRAM answers saslStart without error even for a wrong password.
void loginRule(MongoDBConnectionState& st, queryState& qs, bool done, bool speculative) {
  const bool failed = !qs.evt->errors.empty() || qs.evt->warnings != 0;
  // Every reply passes here: the names are compared as views, length first, with no
  // call to measure the literal.
  const std::string_view method = qs.method;
  if (method == "authenticate"sv) {
    if (!failed) st.user = qs.metArg;
    return;
  }
  if (method == "hello"sv || method == "ismaster"sv) {
    // Drivers for current servers start the login inside the handshake; the server
    // takes it up by answering "speculativeAuthenticate", and the conversation goes on
    // with saslContinue (or has already ended, for one-step mechanisms).
    if (!speculative || failed || qs.metArg.empty()) return;
    st.loginUser = qs.metArg;
  } else if (method == "saslstart"sv) {
    st.loginUser = failed ? std::string() : qs.metArg;
  } else if (method != "saslcontinue"sv) {
    return;
  }
  if (failed) {
    st.loginUser.clear();
  } else if (done && !st.loginUser.empty()) {
    st.user = st.loginUser;
    qs.evt->user = st.loginUser;
    st.loginUser.clear();
  }
}

// Follows the cursor a legacy reply opened, continued or closed.
void cursorRule(MongoDBConnectionState& st, const queryState& qs, std::uint64_t replyCursor) {
  const std::uint64_t q = qs.cursorID;
  const MongoQueryEvent& evt = *qs.evt;
  if (replyCursor == 0) {
    if (st.cursors) st.cursors->Remove(q);
    return;
  }
  if (!st.cursors) {
    st.cursorMap().Store(replyCursor, {evt.query, evt.digest, evt.verb});
    return;
  }
  if (replyCursor == q && st.cursors->Find(replyCursor)) {
    st.cursors->Touch(replyCursor);
    return;
  }
  st.cursors->Remove(q);
  st.cursors->Store(replyCursor, {evt.query, evt.digest, evt.verb});
}

Status completeCommandReply(MongoDBConnectionState& st, const mongoMsgType& msg, bool login) {
  auto entry = takeMatching(st, msg);
  if (!entry) return Err(entry.error());
  const auto& rec = std::get<opDbCommandreply>(msg.opArgs);
  queryState& qs = *entry->params;
  qs.evt->errors = rec.errorCode;
  qs.evt->warnings = rec.warnings ? 1 : 0;
  if (login) loginRule(st, qs, rec.done, rec.speculative);
  if (msg.flagBits & kMsgMoreToCome) {
    // The server goes on replying without being asked (an exhaust stream: streaming
    // hello, exhaust cursors); each reply answers the one before it and times the next
    // wait of the same operation.
    st.addPending({entry->command, queryState{qs.evt->NextInStream(st.onResponseFinishTs),
                                              qs.method, qs.metArg, qs.cursorID, msg.reqID, true}});
  }
  st.sendCustomEvent(*entry);
  return {};
}

// A monitoring hello or isMaster that the server holds until its topology changes or
// maxAwaitTimeMS passes.
bool isAwaitableHello(const opQuery& rec) {
  const std::string_view method = rec.method;
  if (method != "hello"sv && method != "ismaster"sv) return false;
  return std::any_of(rec.bdoc.begin(), rec.bdoc.end(),
                     [](const bson::DocElem& e) { return e.Name == "maxAwaitTimeMS"; });
}

// The event of an OP_QUERY or OP_MSG request.
queryState queryRequest(MongoDBConnectionState& st, const mongoMsgType& msg, opQuery& rec) {
  // The record's texts the event takes trade places with the event's emptied ones, so
  // that both the decoder's record and the pooled event keep their storage and no text
  // is copied twice. The record is written anew for the next request.
  auto evt = identifiedEvent(st, "query", rec.method, rec.database);
  bool truncated = rec.digestTruncated;
  if (!rec.digestTruncated && !rec.fields.empty()) {
    std::string joined = rec.query + " : " + rec.fields;
    truncated = cutDigest(joined);
    evt->digest.swap(joined);
  } else {
    take(evt->digest, rec.query);
  }
  evt->query = st.queryIds(evt->digest);
  evt->collection = rec.collection;
  evt->truncated = truncated;
  evt->itsAfind = rec.find;
  evt->tags = std::move(rec.tags);
  evt->awaitable = isAwaitableHello(rec);
  setSource(*evt, [&](BsonStringer& source) {
    take(source.Collection, rec.collection);
    take(source.Wrapped, rec.wrapped);
    source.Find = rec.find;
    if (msg.op == kOpMsg) {
      take(source.OpMsgBody, rec.bson);
      source.OpMsgDocs = rec.bsonDocs;
    } else {
      take(source.BsonBin, rec.bson);
    }
  });
  return queryState{std::move(evt), std::move(rec.method), std::move(rec.args), 0, msg.reqID};
}

}  // namespace

Status processorOpQuery(MongoDBConnectionState& st, mongoMsgType& msg) {
  st.addPending({kOpQuery, queryRequest(st, msg, std::get<opQuery>(msg.opArgs))});
  return {};
}

Status processorOpMsgReq(MongoDBConnectionState& st, mongoMsgType& msg) {
  runningCommand entry{kOpQuery, queryRequest(st, msg, std::get<opQuery>(msg.opArgs))};
  if (msg.flagBits & kMsgMoreToCome) {
    // Fire-and-forget (w: 0): no reply will come, by design.
    st.sendUnanswered(entry);
  } else {
    st.addPending(std::move(entry));
  }
  return {};
}

Status processorOpDbCommand(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto& rec = std::get<opDbCommand>(msg.opArgs);
  if (rec.command == "killcursors" && st.cursors) {
    for (auto part : Split(rec.args, ',')) {
      if (auto id = strconv::ParseInt(part, 10, 64))
        st.cursors->Remove(static_cast<std::uint64_t>(*id));
    }
  }
  auto evt = requestEvent(st, "query", rec.command, rec.database, std::move(rec.queryDigest));
  evt->truncated = rec.digestTruncated;
  evt->tags = std::move(rec.tags);
  setSource(*evt, [&](BsonStringer& source) {
    source.BsonBin = std::move(rec.bsonQuery);
    source.Collection = rec.collection;
    source.Wrapped = rec.wrapped;
  });
  pendOrEmit(st, kOpCommand,
             queryState{std::move(evt), rec.command, std::move(rec.args), 0, msg.reqID});
  return {};
}

Status processorOpInsert(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto& rec = std::get<opInsert>(msg.opArgs);
  auto evt = requestEvent(st, "query", "insert", rec.collection, "insert into " + rec.collection);
  pendOrEmit(st, kOpInsert, queryState{std::move(evt), "insert", {}, 0, msg.reqID});
  return {};
}

Status processorOpUpdate(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto& rec = std::get<opUpdate>(msg.opArgs);
  std::string digest = "update " + rec.collection + " where " + rec.selector + " set " + rec.update;
  bool truncated = cutDigest(digest);
  auto evt = requestEvent(st, "query", "update", rec.collection, std::move(digest));
  evt->truncated = truncated;
  pendOrEmit(st, kOpUpdate, queryState{std::move(evt), "update", {}, 0, msg.reqID});
  return {};
}

Status processorOpDelete(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto& rec = std::get<opDelete>(msg.opArgs);
  std::string digest = "delete from " + rec.collection;
  if (!rec.condition.empty()) digest += " where " + rec.condition;
  if (rec.singleRow) digest += " limit 1";
  bool truncated = cutDigest(digest);
  auto evt = requestEvent(st, "query", "delete", rec.collection, std::move(digest));
  evt->truncated = truncated;
  pendOrEmit(st, kOpDelete, queryState{std::move(evt), "delete", {}, 0, msg.reqID});
  return {};
}

Status processorOpGetMore(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto& rec = std::get<opGetMore>(msg.opArgs);
  const mongoCursoredQuery* known = st.cursors ? st.cursors->Find(rec.cursorID) : nullptr;
  std::shared_ptr<MongoQueryEvent> evt;
  if (known) {
    evt = st.newEvent();
    evt->action = "fetch";
    evt->verb = known->verb;
    evt->database = rec.collection;
    evt->digest = known->digest;
    evt->query = known->queryId;
  } else {
    evt = requestEvent(st, "fetch", "find", rec.collection, rec.collection + ".find(unknown args)");
  }
  std::string method = evt->verb;
  st.addPending(
      {kOpQuery, queryState{std::move(evt), std::move(method), {}, rec.cursorID, msg.reqID}});
  return {};
}

Status processorOpKillCursors(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto& rec = std::get<opKillCursors>(msg.opArgs);
  runningCommand entry{
      kOpKillCursors,
      queryState{requestEvent(st, "close", "kill", "", "kill cursors"), "kill", {}, 0, 0}};
  st.sendUnanswered(entry);
  if (st.cursors) {
    for (auto id : rec.cursorID) st.cursors->Remove(id);
  }
  return {};
}

Status processorOpReply(MongoDBConnectionState& st, mongoMsgType& msg) {
  auto entry = takeMatching(st, msg);
  if (!entry) return Err(entry.error());
  const auto& rec = std::get<opReply>(msg.opArgs);
  queryState& qs = *entry->params;
  qs.evt->errors = rec.errorCode;
  const bool legacyWrite =
      entry->command == kOpInsert || entry->command == kOpUpdate || entry->command == kOpDelete;
  if (legacyWrite && qs.evt->errors.empty()) qs.evt->errors = rec.writeErrorCode;
  if (!rec.warnCode.empty()) {
    const MongoMethodDesc* row = LookupMethod(qs.method);
    qs.evt->warnings = (row && row->IgnoreWarnings) ? 0 : 1;
  }
  loginRule(st, qs, rec.done, rec.speculative);
  cursorRule(st, qs, rec.cursorID);
  st.sendCustomEvent(*entry);
  return {};
}

Status processorOpDbCommandreply(MongoDBConnectionState& st, mongoMsgType& msg) {
  return completeCommandReply(st, msg, false);
}

Status processorOpMsgRsp(MongoDBConnectionState& st, mongoMsgType& msg) {
  return completeCommandReply(st, msg, true);
}

Processor LookupProcessor(mongoOpcode op, bool isRequest) {
  if (!isRequest) {
    switch (op) {
      case kOpReply:
        return processorOpReply;
      case kOpCommandReply:
        return processorOpDbCommandreply;
      case kOpMsg:
        return processorOpMsgRsp;
      default:
        return nullptr;
    }
  }
  switch (op) {
    case kOpUpdate:
      return processorOpUpdate;
    case kOpInsert:
      return processorOpInsert;
    case kOpQuery:
      return processorOpQuery;
    case kOpGetMore:
      return processorOpGetMore;
    case kOpDelete:
      return processorOpDelete;
    case kOpKillCursors:
      return processorOpKillCursors;
    case kOpCommand:
      return processorOpDbCommand;
    case kOpMsg:
      return processorOpMsgReq;
    default:
      return nullptr;
  }
}

}  // namespace qv::mongo
