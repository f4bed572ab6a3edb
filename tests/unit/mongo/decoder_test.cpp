#include "mongo/decoder.h"

#include <gtest/gtest.h>

#include "digest_test_support.h"
#include "mongo/digest_query_id.h"
#include "mongo/digest_string.h"
#include "mongo/op_slow_query.h"
#include "wire_support.h"

using namespace std::chrono_literals;
using namespace qv::mongo;
using namespace qv::mongo::testing;
using qv::tcp::DecoderConsumed;
using qv::tcp::DecoderEncrypted;
using qv::tcp::DecoderNeedMore;
using qv::tcp::TcpReader;

namespace {

const qv::tcp::Time kT0 = qv::tcp::Time(std::chrono::seconds(1700000000));

// One decoder with its event queue; each direction keeps its stream across calls, as
// the connection ordering logic does.
class DecoderTest : public DigestDefaults {
 protected:
  std::shared_ptr<qv::QueryEventChan> events = std::make_shared<qv::QueryEventChan>(1024);
  MongoDBConnectionState st{events};
  StreamFixture req, rsp;

  void SetUp() override {
    DigestDefaults::SetUp();
    st.OnClear();
  }

  qv::tcp::DecoderResponse request(const std::string& bytes, qv::tcp::Time t) {
    req.add(bytes);
    TcpReader r(req.stream);
    return st.OnRequest(t, &r);
  }
  qv::tcp::DecoderResponse response(const std::string& bytes, qv::tcp::Time t) {
    rsp.add(bytes);
    TcpReader r(rsp.stream);
    return st.OnResponse(t, &r);
  }
  std::vector<std::shared_ptr<const MongoQueryEvent>> drain() {
    std::vector<std::shared_ptr<const MongoQueryEvent>> out;
    qv::QueryEventPtr e;
    while (events->tryRecv(e) == qv::RecvStatus::Ok)
      out.push_back(std::dynamic_pointer_cast<const MongoQueryEvent>(e));
    return out;
  }
};

Doc find(std::string_view coll) {
  return Doc().str("find", coll).doc("filter", Doc().i32("a", 1)).str("$db", "db");
}
Doc ok() {
  return Doc().dbl("ok", 1);
}
std::string insertMsg(std::uint32_t reqID) {
  return wireMsg(2002, reqID, 0, le32(0) + cstr("db.c") + Doc().i32("x", 1).bytes());
}

}  // namespace

TEST_F(DecoderTest, RequestSplitOverTwoCallsResumesWhereItStopped) {
  std::string msg = opMsg(1, 0, find("users"));
  EXPECT_EQ(request(msg.substr(0, 20), kT0), DecoderNeedMore);
  EXPECT_EQ(st.state, ST_REQ_PROCESSING);
  EXPECT_EQ(request(msg.substr(20), kT0 + 1ms), DecoderConsumed);
  EXPECT_EQ(st.state, ST_REQ_PROCESSED);
  EXPECT_TRUE(st.startingOffset.AtStart());
  ASSERT_EQ(st.pending.size(), 1u);
  EXPECT_EQ(st.origin, "127.0.0.1:40000");

  EXPECT_EQ(response(opMsg(50, 1, ok()), kT0 + 5ms), DecoderConsumed);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->verb, "find");
  EXPECT_EQ(evs[0]->collection, "users");
  EXPECT_EQ(evs[0]->database, "db");
  EXPECT_EQ(evs[0]->origin, "127.0.0.1:40000");
  EXPECT_EQ(evs[0]->user, "unknown_user");
  // From the request data that completed the request to the latest response data.
  EXPECT_EQ(evs[0]->Timestamp(), kT0 + 1ms);
  EXPECT_EQ(evs[0]->Duration(), 4ms);
  EXPECT_EQ(evs[0]->QueryID(), QueryId(evs[0]->digest));
}

TEST_F(DecoderTest, PipelinedRequestsAndRepliesPairByRequestId) {
  EXPECT_EQ(request(opMsg(1, 0, find("a")) + opMsg(2, 0, find("b")), kT0), DecoderConsumed);
  EXPECT_EQ(st.pending.size(), 2u);
  EXPECT_EQ(
      response(opMsg(60, 2, Doc().dbl("ok", 0).i32("code", 13)) + opMsg(61, 1, ok()), kT0 + 1ms),
      DecoderConsumed);
  EXPECT_EQ(st.state, ST_RSP_PROCESSED);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->collection, "b");
  EXPECT_EQ(evs[0]->Error(), "13");
  EXPECT_EQ(evs[1]->collection, "a");
  EXPECT_EQ(evs[1]->Error(), "");
}

TEST_F(DecoderTest, LegacyWriteTakesOverTheGetLastErrorReply) {
  std::string gle = legacyQuery(9, "db.$cmd", Doc().i32("getlasterror", 1));
  EXPECT_EQ(request(insertMsg(8) + gle, kT0), DecoderConsumed);
  ASSERT_EQ(st.pending.size(), 1u);
  EXPECT_EQ(st.pending[0].params->reqID, 9u);
  EXPECT_TRUE(drain().empty());
  response(legacyReply(9, 0, Doc().str("code", "E11000"), 2), kT0 + 3ms);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->verb, "insert");
  EXPECT_EQ(evs[0]->digest, "insert into " + DigestString("db.c"));
  EXPECT_EQ(evs[0]->Error(), "E11000");
  EXPECT_EQ(evs[0]->Duration(), 3ms);
}

TEST_F(DecoderTest, LegacyWriteWithoutGetLastErrorIsEmittedAtOnce) {
  EXPECT_EQ(request(insertMsg(8) + legacyQuery(9, "db.c", Doc().i32("a", 1)), kT0),
            DecoderConsumed);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->verb, "insert");
  EXPECT_EQ(evs[0]->Duration(), 0ns);
  ASSERT_EQ(st.pending.size(), 1u);
  EXPECT_EQ(st.pending[0].params->method, "find");
}

TEST_F(DecoderTest, UnmatchedReplyCorruptsUntilTheNextRequest) {
  request(opMsg(1, 0, find("a")), kT0);
  EXPECT_EQ(response(opMsg(60, 7, ok()), kT0 + 1ms), DecoderConsumed);
  EXPECT_EQ(st.state, ST_CORRUPTED_RSP);
  EXPECT_TRUE(st.pending.empty());
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(rsp.stream.empty());

  request(opMsg(2, 0, find("b")), kT0 + 2ms);
  EXPECT_EQ(st.state, ST_REQ_PROCESSED);
  response(opMsg(61, 2, ok()), kT0 + 3ms);
  ASSERT_EQ(drain().size(), 1u);
}

TEST_F(DecoderTest, CorruptRequestIgnoresRequestsUntilAResponsePasses) {
  EXPECT_EQ(request(rawHeader(20, 1, 0, 4242) + "abcd", kT0), DecoderConsumed);
  EXPECT_EQ(st.state, ST_CORRUPTED_REQ);
  EXPECT_EQ(request(opMsg(2, 0, find("a")), kT0), DecoderConsumed);
  EXPECT_EQ(st.state, ST_CORRUPTED_REQ);
  EXPECT_TRUE(st.pending.empty());
  response(opMsg(60, 2, ok()), kT0);
  EXPECT_EQ(st.state, ST_CORRUPTED_RSP);
  req.stream.clear();
  request(opMsg(3, 0, find("a")), kT0);
  EXPECT_EQ(st.state, ST_REQ_PROCESSED);
  EXPECT_EQ(st.pending.size(), 1u);
}

TEST_F(DecoderTest, PendingListKeepsThe32Newest) {
  for (std::uint32_t id = 1; id <= 33; ++id)
    request(opMsg(id, 0, find("c" + std::to_string(id))), kT0);
  EXPECT_EQ(st.pending.size(), kMaxPending);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->collection, "c1");
}

TEST_F(DecoderTest, HttpOnTheDatabasePortGivesOneEventThenSilence) {
  EXPECT_EQ(request("GET / HTTP/1.1\r\nHost: x\r\n\r\n", kT0), DecoderConsumed);
  EXPECT_EQ(st.state, ST_HTTP);
  EXPECT_TRUE(drain().empty());
  response("HTTP/1.1 400 Bad\r\n\r\n", kT0 + 1ms);
  EXPECT_EQ(st.state, ST_HTTP_DONE);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Error(), "HTTP_TO_NATIVE_PORT");
  EXPECT_EQ(evs[0]->Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: x");
  EXPECT_EQ(evs[0]->Verb(), "invalid");
  EXPECT_EQ(evs[0]->Database(), "unknown_database");
  EXPECT_EQ(evs[0]->Digest(), "http detected in native driver port");
  EXPECT_FALSE(evs[0]->TextIsEmpty());

  request(opMsg(2, 0, find("a")), kT0);
  response(opMsg(60, 2, ok()), kT0);
  st.OnReset();
  EXPECT_EQ(st.state, ST_HTTP_DONE);
  EXPECT_TRUE(drain().empty());
  st.OnClear();
  EXPECT_EQ(st.state, ST_INIT);
}

TEST_F(DecoderTest, HttpAfterAMessageIsCorruption) {
  request(opMsg(1, 0, find("a")) + "GET / HTTP/1.1\r\n\r\n", kT0);
  EXPECT_EQ(st.state, ST_CORRUPTED_REQ);
  EXPECT_TRUE(drain().empty());
}

TEST_F(DecoderTest, TlsLeavesStateAndStreamAlone) {
  std::string hello =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'x');
  EXPECT_EQ(request(hello, kT0), DecoderEncrypted);
  EXPECT_EQ(st.state, ST_REQ_PROCESSING);
  EXPECT_EQ(req.stream.size(), 1u);
}

TEST_F(DecoderTest, SignalsWithoutReader) {
  request(opMsg(1, 0, find("a")), kT0);
  EXPECT_EQ(st.OnResponse(kT0 + 2ms, nullptr), DecoderConsumed);
  EXPECT_EQ(st.state, ST_REQ_PROCESSED);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Duration(), 2ms);

  // A response before any decoded request is dropped.
  MongoDBConnectionState fresh(events);
  fresh.OnClear();
  StreamFixture f;
  f.add(opMsg(60, 1, ok()));
  TcpReader r(f.stream);
  EXPECT_EQ(fresh.OnResponse(kT0, &r), DecoderConsumed);
  EXPECT_EQ(fresh.state, ST_INIT);
}

TEST_F(DecoderTest, ResetFlushesAndClearForgetsTheConnection) {
  request(opMsg(1, 0, find("a")), kT0);
  st.user = "alice";
  st.cursorMap().Store(5, {});
  st.OnReset();
  EXPECT_EQ(st.state, ST_RESET);
  EXPECT_EQ(drain().size(), 1u);
  request(opMsg(2, 0, find("a")), kT0);
  st.OnClear();
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(st.state, ST_INIT);
  EXPECT_EQ(st.user, "unknown_user");
  EXPECT_TRUE(st.origin.empty());
  EXPECT_EQ(st.cursors, nullptr);
}

namespace {

std::string opMsgFlagged(std::uint32_t reqID, std::uint32_t rspTo, const Doc& body,
                         std::uint32_t flags) {
  return wireMsg(2013, reqID, rspTo, opMsgBody(body, flags));
}

Doc insertDoc() {
  return Doc()
      .str("insert", "logs")
      .arr("documents", Doc().doc("0", Doc().i32("x", 1)))
      .str("$db", "db");
}

}  // namespace

// Operations that end without their own reply take no time from another operation's
// reply: a fire-and-forget write is emitted at once, and whatever a reset or a close
// flushes has duration 0.
TEST_F(DecoderTest, OperationsWithoutTheirOwnReplyHaveNoDuration) {
  // w: 0 insert (moreToCome), then a find answered 50 ms later.
  request(opMsgFlagged(1, 0, insertDoc(), kMsgMoreToCome) + opMsg(2, 0, find("a")), kT0);
  auto atOnce = drain();
  ASSERT_EQ(atOnce.size(), 1u);
  EXPECT_EQ(atOnce[0]->verb, "insert");
  EXPECT_EQ(atOnce[0]->Duration(), 0ns);
  ASSERT_EQ(st.pending.size(), 1u);
  response(opMsg(60, 2, ok()), kT0 + 50ms);
  auto answered = drain();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->Duration(), 50ms);

  // Two pipelined finds, only the first answered before the connection closes.
  request(opMsg(3, 0, find("b")) + opMsg(4, 0, find("c")), kT0 + 60ms);
  response(opMsg(61, 3, ok()), kT0 + 100ms);
  st.OnClear();
  auto evs = drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->collection, "b");
  EXPECT_EQ(evs[0]->Duration(), 40ms);
  EXPECT_EQ(evs[1]->collection, "c");
  EXPECT_EQ(evs[1]->Duration(), 0ns);
}

// A streaming monitor: hello with maxAwaitTimeMS and exhaustAllowed, answered every 10 s
// by replies flagged moreToCome, each answering the one before it.
TEST_F(DecoderTest, AwaitableHelloStreamKeepsItsWaitsAndTheConnection) {
  const Doc hello = Doc()
                        .i32("hello", 1)
                        .doc("topologyVersion", Doc().i64("counter", 0))
                        .i64("maxAwaitTimeMS", 10000)
                        .str("$db", "admin");
  request(opMsgFlagged(1, 0, hello, kMsgExhaustAllowed), kT0);
  response(
      opMsgFlagged(70, 1, Doc().boolean("isWritablePrimary", true).dbl("ok", 1), kMsgMoreToCome),
      kT0 + 10s);
  response(
      opMsgFlagged(71, 70, Doc().boolean("isWritablePrimary", true).dbl("ok", 1), kMsgMoreToCome),
      kT0 + 20s);
  response(opMsgFlagged(72, 71, Doc().dbl("ok", 1), 0), kT0 + 25s);
  EXPECT_EQ(st.state, ST_RSP_PROCESSED);
  EXPECT_TRUE(st.pending.empty());
  auto evs = drain();
  ASSERT_EQ(evs.size(), 3u);
  const std::chrono::nanoseconds waits[] = {10s, 10s, 5s};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(evs[i]->verb, "hello");
    EXPECT_EQ(evs[i]->digest, evs[0]->digest);
    EXPECT_EQ(evs[i]->Duration(), waits[i]);
    EXPECT_TRUE(evs[i]->IsAwaitable());
    EXPECT_GT(evs[i]->Duration(), SlowQueryTime());
    EXPECT_FALSE(evs[i]->SlowQueryFlag());
  }

  // A stream still open when the connection closes leaves no phantom operation, and
  // the connection keeps decoding.
  request(opMsgFlagged(2, 0, hello, kMsgExhaustAllowed), kT0 + 30s);
  response(opMsgFlagged(73, 2, Doc().dbl("ok", 1), kMsgMoreToCome), kT0 + 40s);
  request(opMsg(3, 0, find("a")), kT0 + 41s);
  response(opMsg(74, 3, ok()), kT0 + 42s);
  st.OnClear();
  evs = drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(evs[0]->IsAwaitable());
  EXPECT_EQ(evs[1]->collection, "a");
  EXPECT_FALSE(evs[1]->IsAwaitable());
}

// Only a hello or isMaster that waits is a long poll; a plain handshake is timed and
// flagged like any command.
TEST_F(DecoderTest, OnlyWaitingHelloIsAwaitable) {
  const auto threshold = SlowQueryTime();
  SetSlowQueryTime(1s);
  request(opMsg(1, 0, Doc().i32("isMaster", 1).str("$db", "admin")), kT0);
  response(opMsg(70, 1, ok()), kT0 + 2s);
  auto evs = drain();
  SetSlowQueryTime(threshold);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0]->IsAwaitable());
  EXPECT_TRUE(evs[0]->SlowQueryFlag());
}

// Failures the server reports inside a successful-looking reply: a command over OP_QUERY
// answered ok: 0 without the QueryFailure flag, a legacy write whose getlasterror carries
// a write error, an acknowledged write with writeErrors or a writeConcernError.
TEST_F(DecoderTest, FailuresInsideRepliesAreErrors) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    std::string error;
    std::uint32_t warnings;
  };
  const std::string gle = legacyQuery(9, "db.$cmd", Doc().i32("getlasterror", 1));
  const std::vector<Case> cases = {
      {"legacy command with ok: 0", legacyQuery(9, "db.$cmd", Doc().str("count", "fail")),
       legacyReply(9, 0, Doc().dbl("ok", 0).str("errmsg", "bad value").i32("code", 2)), "2", 0},
      {"legacy command warning without a code", legacyQuery(9, "db.$cmd", Doc().str("count", "c")),
       legacyReply(9, 0, Doc().dbl("ok", 1).str("errmsg", "note")), "", 1},
      {"legacy find of a document with a code field", legacyQuery(9, "db.c", Doc().i32("a", 1)),
       legacyReply(9, 0, Doc().i32("code", 7).str("err", "user data")), "", 0},
      {"legacy write failed at getlasterror", insertMsg(8) + gle,
       legacyReply(
           9, 0,
           Doc().i32("n", 0).str("err", "E11000 duplicate key").i32("code", 11000).dbl("ok", 1)),
       "11000", 0},
      {"legacy write acknowledged", insertMsg(8) + gle,
       legacyReply(9, 0, Doc().i32("n", 1).null("err").dbl("ok", 1)), "", 0},
      {"insert with writeErrors", opMsg(9, 0, insertDoc()),
       opMsg(60, 9,
             Doc()
                 .i32("n", 0)
                 .arr("writeErrors",
                      Doc().doc("0", Doc().i32("index", 0).i32("code", 11000).str("errmsg", "dup")))
                 .dbl("ok", 1)),
       "11000", 0},
      {"insert with a writeConcernError", opMsg(9, 0, insertDoc()),
       opMsg(60, 9,
             Doc()
                 .i32("n", 1)
                 .doc("writeConcernError", Doc().i32("code", 64).str("errmsg", "timeout"))
                 .dbl("ok", 1)),
       "64", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st.OnClear();
    request(c.request, kT0);
    response(c.reply, kT0 + 1ms);
    auto evs = drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Error(), c.error);
    EXPECT_EQ(evs[0]->Warnings(), c.warnings);
  }
}

// A legacy write and its getlasterror often travel in separate segments: the write waits
// for the next request to know whether it is acknowledged.
TEST_F(DecoderTest, GetLastErrorInALaterDeliveryStillAcknowledgesTheWrite) {
  EXPECT_EQ(request(insertMsg(8), kT0), DecoderConsumed);
  EXPECT_TRUE(drain().empty());
  request(legacyQuery(9, "db.$cmd", Doc().i32("getlasterror", 1)), kT0 + 1ms);
  ASSERT_EQ(st.pending.size(), 1u);
  EXPECT_EQ(st.pending[0].params->reqID, 9u);
  response(
      legacyReply(
          9, 0,
          Doc().i32("n", 0).str("err", "E11000 duplicate key").i32("code", 11000).dbl("ok", 1)),
      kT0 + 4ms);
  auto evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->verb, "insert");
  EXPECT_EQ(evs[0]->Error(), "11000");
  EXPECT_EQ(evs[0]->Duration(), 4ms);

  // Followed by anything else, the write had no acknowledgement.
  request(insertMsg(10), kT0 + 10ms);
  request(legacyQuery(11, "db.c", Doc().i32("a", 1)), kT0 + 11ms);
  evs = drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->verb, "insert");
  EXPECT_EQ(evs[0]->Duration(), 0ns);
  ASSERT_EQ(st.pending.size(), 1u);
  EXPECT_EQ(st.pending[0].params->method, "find");
}

// Well-formed commands the digest rules cannot name are operations like any other: they
// give an event and leave the operations pending beside them alone.
TEST_F(DecoderTest, CommandsTheDigestRulesCannotNameAreNotCorruption) {
  struct Case {
    const char* name;
    Doc command;
    std::string verb, digest;
  };
  const std::vector<Case> cases = {
      {"database-level aggregate",
       Doc()
           .i32("aggregate", 1)
           .arr("pipeline", Doc().doc("0", Doc().doc("$currentOp", Doc())))
           .doc("cursor", Doc())
           .str("$db", "admin"),
       "aggregate", "admin.aggregate"},
      {"$msg", Doc().str("$msg", "hello").str("$db", "admin"), "$msg", "admin.$msg"},
      {"login with a mechanism that does not name the user",
       Doc()
           .i32("saslStart", 1)
           .str("mechanism", "MONGODB-AWS")
           .bin("payload", 0, "\x01\x02")
           .str("$db", "$external"),
       "saslstart", "$external.saslstart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st.OnClear();
    request(opMsg(1, 0, find("a")) + opMsg(2, 0, c.command), kT0);
    EXPECT_EQ(st.state, ST_REQ_PROCESSED);
    ASSERT_EQ(st.pending.size(), 2u);
    response(opMsg(60, 2, ok()) + opMsg(61, 1, ok()), kT0 + 1ms);
    EXPECT_EQ(st.state, ST_RSP_PROCESSED);
    auto evs = drain();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]->verb, c.verb);
    EXPECT_EQ(evs[0]->digest, DigestString(c.digest.substr(0, c.digest.find('.'))) + "." +
                                  DigestString(c.digest.substr(c.digest.find('.') + 1)));
    EXPECT_EQ(evs[1]->collection, "a");
  }
}

// The same commands over the legacy framings: OP_QUERY on "<db>.$cmd" (every driver before
// its first hello, and older drivers throughout) and OP_COMMAND.
TEST_F(DecoderTest, LegacyCommandsTheDigestRulesCannotNameAreNotCorruption) {
  struct Case {
    const char* name;
    std::string db;
    Doc command;
    std::string verb;
  };
  const std::vector<Case> cases = {
      {"database-level aggregate", "admin",
       Doc()
           .i32("aggregate", 1)
           .arr("pipeline", Doc().doc("0", Doc().doc("$currentOp", Doc())))
           .doc("cursor", Doc()),
       "aggregate"},
      {"$msg", "admin", Doc().str("$msg", "hello"), "$msg"},
      {"AWS login", "$external",
       Doc().i32("saslStart", 1).str("mechanism", "MONGODB-AWS").bin("payload", 0, "\x01\x02"),
       "saslstart"},
      // (GSSAPI takes the same path; its log line is another test's to see first.)
      {"OIDC login", "$external",
       Doc().i32("saslStart", 1).str("mechanism", "MONGODB-OIDC").bin("payload", 0, "\x60\x82"),
       "saslstart"},
  };
  auto opCommand = [](std::uint32_t reqID, std::string_view db, std::string_view name,
                      const Doc& args) {
    return wireMsg(2010, reqID, 0, cstr(db) + cstr(name) + args.bytes() + Doc().bytes());
  };
  auto opCommandReply = [](std::uint32_t rspTo) {
    return wireMsg(2011, 98, rspTo, ok().bytes() + Doc().bytes());
  };
  for (const auto& c : cases) {
    for (bool opQuery : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (opQuery ? " over OP_QUERY" : " over OP_COMMAND"));
      st.OnClear();
      std::string cmdName = c.verb == "saslstart" ? "saslStart" : c.verb;
      std::string sent = opQuery ? legacyQuery(2, c.db + ".$cmd", c.command)
                                 : opCommand(2, c.db, cmdName, c.command);
      request(legacyQuery(1, "db.a", Doc().i32("x", 1)) + sent, kT0);
      EXPECT_EQ(st.state, ST_REQ_PROCESSED);
      ASSERT_EQ(st.pending.size(), 2u);
      response(legacyReply(1, 0, Doc().i32("x", 1)) +
                   (opQuery ? legacyReply(2, 0, ok()) : opCommandReply(2)),
               kT0 + 1ms);
      EXPECT_EQ(st.state, ST_RSP_PROCESSED);
      auto evs = drain();
      ASSERT_EQ(evs.size(), 2u);
      EXPECT_EQ(evs[1]->verb, c.verb);
      EXPECT_EQ(evs[1]->digest, DigestString(c.db) + "." + DigestString(c.verb));
      EXPECT_EQ(evs[0]->collection, "a");
    }
  }
}
