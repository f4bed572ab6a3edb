/*
 * Feeds hand-built wire messages to one MongoDBConnectionState and checks its return codes, its
 * state, its pending requests and the events it emits. The fixture appends new bytes to the stream
 * of their direction, hands the decoder a reader over that stream, and reads the finished events
 * from the queue shared with the decoder. Requests wait in the pending list until a reply with
 * their id, a reset or a clear turns them into events. Times are passed in by the tests, so
 * durations come out exact.
 */
#include "mongo/decoder.h"

#include <gtest/gtest.h>

#include "digest_test_support.h"
#include "mongo/digest_string.h"
#include "mongo/digest_query_id.h"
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
  // Must stay declared before st, which is constructed from it: members are initialized in
  // declaration order.
  std::shared_ptr<qv::QueryEventChan> events = std::make_shared<qv::QueryEventChan>(1024);
  MongoDBConnectionState st{events};
  StreamFixture req, rsp;

  // The base class sets its defaults first; OnClear then brings the connection to ST_INIT, where
  // each test starts.
  void SetUp() override {
    DigestDefaults::SetUp();
    st.OnClear();
  }

  // Pass only the new bytes. Whatever earlier calls left unread is still in the stream, and the
  // new reader covers it too.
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
  // Empties the queue, so a second call returns only events emitted since the first. The order is
  // that of emission.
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
// The body is a zero 32-bit word, the full collection name and one document. Such a write gets no
// reply of its own, which is why the decoder has to look at the message after it.
std::string insertMsg(std::uint32_t reqID) {
  return wireMsg(2002, reqID, 0, le32(0) + cstr("db.c") + Doc().i32("x", 1).bytes());
}

}  // namespace

TEST_F(DecoderTest, RequestSplitOverTwoCallsResumesWhereItStopped) {
  std::string msg = opMsg(1, 0, find("users"));
  // The cut at 20 falls past the 16-byte message header, so the length is known but the body is
  // incomplete.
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
  // The second half came at 1 ms and the reply at 5 ms, giving 4 ms. Counting from the first half
  // would give 5 ms.
  EXPECT_EQ(evs[0]->Duration(), 4ms);
  EXPECT_EQ(evs[0]->QueryID(), QueryId(evs[0]->digest));
}

TEST_F(DecoderTest, PipelinedRequestsAndRepliesPairByRequestId) {
  EXPECT_EQ(request(opMsg(1, 0, find("a")) + opMsg(2, 0, find("b")), kT0), DecoderConsumed);
  EXPECT_EQ(st.pending.size(), 2u);
  // The replies arrive in reverse order, to request 2 first and then to request 1. Events follow
  // the order of the replies, so "b" with its error code 13 comes before "a".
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
  // The insert with id 8 and the getlasterror query with id 9 share one entry. It carries id 9,
  // since that is the id the reply will name.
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
  // The message after the insert is an ordinary query, so no reply can report on the insert. It is
  // emitted with zero duration, and the query becomes a pending find of its own.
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
  // The reply names request 7, but only request 1 is pending. The decoder no longer knows which
  // reply belongs where, so it drops the pending request without an event and empties the response
  // stream.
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
  // The length 20 is the 16-byte header plus the four bytes "abcd", so the message is complete and
  // waiting for more data is not the answer.
  EXPECT_EQ(request(rawHeader(20, 1, 0, 4242) + "abcd", kT0), DecoderConsumed);
  EXPECT_EQ(st.state, ST_CORRUPTED_REQ);
  EXPECT_EQ(request(opMsg(2, 0, find("a")), kT0), DecoderConsumed);
  EXPECT_EQ(st.state, ST_CORRUPTED_REQ);
  EXPECT_TRUE(st.pending.empty());
  // The response is not decoded; it only moves the state to ST_CORRUPTED_RSP, from which the next
  // request can start afresh.
  response(opMsg(60, 2, ok()), kT0);
  EXPECT_EQ(st.state, ST_CORRUPTED_RSP);
  // Drops anything the earlier requests left, so the next reader begins at a message boundary.
  req.stream.clear();
  request(opMsg(3, 0, find("a")), kT0);
  EXPECT_EQ(st.state, ST_REQ_PROCESSED);
  EXPECT_EQ(st.pending.size(), 1u);
}

TEST_F(DecoderTest, PendingListKeepsThe32Newest) {
  // No reply ever comes. The 33rd request pushes out the oldest, which is emitted as an event and
  // not lost.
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
  // The text joins the request's lines with plain newlines and drops the blank end of the header.
  EXPECT_EQ(evs[0]->Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: x");
  EXPECT_EQ(evs[0]->Verb(), "invalid");
  EXPECT_EQ(evs[0]->Database(), "unknown_database");
  EXPECT_EQ(evs[0]->Digest(), "http detected in native driver port");
  EXPECT_FALSE(evs[0]->TextIsEmpty());

  // Once ST_HTTP_DONE is reached, valid messages and even OnReset change nothing; OnClear is what
  // leaves it.
  request(opMsg(2, 0, find("a")), kT0);
  response(opMsg(60, 2, ok()), kT0);
  st.OnReset();
  EXPECT_EQ(st.state, ST_HTTP_DONE);
  EXPECT_TRUE(drain().empty());
  st.OnClear();
  EXPECT_EQ(st.state, ST_INIT);
}

TEST_F(DecoderTest, HttpAfterAMessageIsCorruption) {
  // HTTP is recognized only at the start of the exchange. Here it follows a valid message, so no
  // HTTP event is made and the request before it gives none either.
  request(opMsg(1, 0, find("a")) + "GET / HTTP/1.1\r\n\r\n", kT0);
  EXPECT_EQ(st.state, ST_CORRUPTED_REQ);
  EXPECT_TRUE(drain().empty());
}

TEST_F(DecoderTest, TlsLeavesStateAndStreamAlone) {
  std::string hello =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'x');
  // The state is the one an incomplete message leaves, and the single chunk is still in the stream
  // because none of it was consumed.
  EXPECT_EQ(request(hello, kT0), DecoderEncrypted);
  EXPECT_EQ(st.state, ST_REQ_PROCESSING);
  EXPECT_EQ(req.stream.size(), 1u);
}

TEST_F(DecoderTest, SignalsWithoutReader) {
  request(opMsg(1, 0, find("a")), kT0);
  // A null reader means that a response was seen without its bytes. The pending request is
  // finished at that time, 2 ms after it was sent.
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
  // A user and a stored cursor give OnClear something to forget; otherwise the checks at the end
  // would hold without it.
  st.user = "alice";
  st.cursorMap().Store(5, {});
  st.OnReset();
  EXPECT_EQ(st.state, ST_RESET);
  EXPECT_EQ(drain().size(), 1u);
  // A request is accepted after a reset, and leaves one pending entry for OnClear to flush.
  request(opMsg(2, 0, find("a")), kT0);
  st.OnClear();
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(st.state, ST_INIT);
  EXPECT_EQ(st.user, "unknown_user");
  EXPECT_TRUE(st.origin.empty());
  EXPECT_EQ(st.cursors, nullptr);
}
