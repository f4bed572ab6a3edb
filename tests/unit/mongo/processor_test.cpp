/*
 * Drives the MongoDB operation processors with whole wire messages and checks the events and the
 * connection state they leave behind. feed() frames the bytes with GetMsg(), passes the message to
 * the processor for its opcode and direction, and next() takes finished events from the channel. A
 * query's event appears once a reply naming its request id has been fed, so most tests feed a pair
 * before calling next(), while legacy writes give an event at once. The same connection state
 * carries open cursors and the logged-in user from message to message. The last test leaves
 * connections aside and checks how server variables change the slow query threshold.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "digest_test_support.h"
#include "mongo/digest_query_id.h"
#include "mongo/digest_string.h"
#include "mongo/op_processors.h"
#include "mongo/op_slow_query.h"
#include "mongo/wire_framing.h"
#include "wire_support.h"

using namespace std::chrono_literals;
using namespace qv::mongo;
using namespace qv::mongo::testing;
using qv::tcp::TcpReader;

namespace {

// Feeds whole messages straight to the processors, as the decoder does after GetMsg.
class ProcessorTest : public DigestDefaults {
 protected:
  // Declared before st, which is initialised with it. The capacity leaves room for tests that do
  // not drain it: the cursor map test feeds 258 request and reply pairs without calling next().
  std::shared_ptr<qv::QueryEventChan> events = std::make_shared<qv::QueryEventChan>(1024);
  MongoDBConnectionState st{events};

  // Returns the processor's own status. Bytes that cannot be framed fail the test here and also
  // come back as an error, so an ASSERT_TRUE around the call stops the test.
  qv::Status feed(const std::string& bytes, bool isRequest) {
    // Each message gets a fresh stream, so nothing but st links a request to its reply.
    StreamFixture f;
    f.add(bytes);
    TcpReader r(f.stream);
    auto m = GetMsg(r, isRequest);
    EXPECT_TRUE(m.has_value()) << m.error().text;
    if (!m) return qv::Err("no message");
    return LookupProcessor(m->op, isRequest)(st, *m);
  }
  // Does not wait: the processors run on the test's own thread, so an event is already queued when
  // feed() returns. The result is null for an empty channel and for an event of another type.
  std::shared_ptr<const MongoQueryEvent> next() {
    qv::QueryEventPtr e;
    if (events->tryRecv(e) != qv::RecvStatus::Ok) return nullptr;
    return std::dynamic_pointer_cast<const MongoQueryEvent>(e);
  }
  std::string getMore(std::uint32_t reqID, std::uint64_t cursor) {
    // An OP_GET_MORE body: a reserved zero, the full collection name, the number of documents to
    // return, and the 64-bit cursor id.
    return wireMsg(2005, reqID, 0, le32(0) + cstr("db.c") + le32(0) + le64(cursor));
  }
};

// A SCRAM login of alice: the client-first message (in `dbKey`, "$db" for a command of
// its own, "db" inside a handshake), the next step, and the server's answers.
Doc scramStart(std::string_view dbKey) {
  return Doc()
      .i32("saslStart", 1)
      .str("mechanism", "SCRAM-SHA-256")
      .bin("payload", 0, "n,,n=alice,r=abcdef")
      .str(dbKey, "admin");
}
Doc scramContinue() {
  return Doc()
      .i32("saslContinue", 1)
      .i32("conversationId", 1)
      .bin("payload", 0, "c=biws")
      .str("$db", "admin");
}
// "ok" is 1 either way; just "done" tells a finished conversation from one that goes on.
Doc scramStep(bool done) {
  return Doc().i32("conversationId", 1).boolean("done", done).dbl("ok", 1);
}
Doc loginRefused() {
  return Doc().dbl("ok", 0).str("errmsg", "auth failed").i32("code", 18);
}

}  // namespace

TEST_F(ProcessorTest, LegacyWriteDigests) {
  // An OP_DELETE body: a reserved zero, the namespace, the flags and the selector. Flag bit 0 asks
  // for a single removal and shows up as "limit 1" in the digest.
  ASSERT_TRUE(feed(
      wireMsg(2006, 0, 0, le32(0) + cstr("Shop.Orders") + le32(1) + Doc().i32("_id", 5).bytes()),
      true));
  auto del = next();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->digest, "delete from shop.orders where [_id] limit 1");
  EXPECT_EQ(del->database, "shop.orders");
  EXPECT_EQ(del->verb, "delete");
  EXPECT_EQ(del->QueryID(), QueryId(del->digest));
  EXPECT_TRUE(del->TextIsEmpty());

  // An OP_UPDATE body: a reserved zero, the namespace, the flags, the selector and the update
  // document.
  std::string update = le32(0) + cstr("db.c") + le32(0) + Doc().i32("a", 1).bytes() +
                       Doc().doc("$set", Doc().i32("b", 2)).bytes();
  ASSERT_TRUE(feed(wireMsg(2001, 0, 0, update), true));
  EXPECT_EQ(next()->digest, "update " + DigestString("db.c") + " where [a] set [?]");

  SetMaxDigestLength(10);
  ASSERT_TRUE(feed(wireMsg(2001, 0, 0, update), true));
  auto cut = next();
  // "update " takes 7 of the 10 bytes, which leaves 3 for the namespace.
  EXPECT_EQ(cut->digest, "update " + DigestString("db.c").substr(0, 3));
  EXPECT_TRUE(cut->DigestIsTruncated());
  // The id is taken from the digest after the cut, so a truncated statement has another id than
  // its full form.
  EXPECT_EQ(cut->QueryID(), QueryId(cut->digest));
}

TEST_F(ProcessorTest, LegacyCursorsFollowTheQueryThatOpenedThem) {
  // Unknown cursor: the namespace's fallback digest.
  ASSERT_TRUE(feed(getMore(1, 77), true));
  // The third argument is the request id being answered, here 1, which pairs this reply with the
  // getMore above.
  ASSERT_TRUE(feed(wireMsg(1, 90, 1, opReplyBody(0, 0, 0, "")), false));
  auto unknown = next();
  EXPECT_EQ(unknown->digest, DigestString("db.c") + ".find(unknown args)");
  EXPECT_EQ(unknown->verb, "find");
  EXPECT_EQ(unknown->action, "fetch");

  // A query opens cursor 77; the getMore on it reuses the query's identity.
  ASSERT_TRUE(feed(legacyQuery(2, "db.c", Doc().i32("a", 1)), true));
  ASSERT_TRUE(feed(legacyReply(2, 77, Doc().i32("a", 1)), false));
  auto query = next();
  ASSERT_NE(st.cursors, nullptr);
  ASSERT_NE(st.cursors->Find(77), nullptr);
  ASSERT_TRUE(feed(getMore(3, 77), true));
  ASSERT_TRUE(feed(legacyReply(3, 77, Doc().i32("a", 1)), false));
  auto more = next();
  // The digest and id come from the entry that the query left for cursor 77, so later batches
  // count towards that query and not towards the fallback digest.
  EXPECT_EQ(more->QueryID(), query->QueryID());
  EXPECT_EQ(more->digest, query->digest);
  EXPECT_EQ(more->verb, "find");
  // Fetching another batch reuses the entry and does not add a second one.
  EXPECT_EQ(st.cursors->Size(), 1u);

  // The last batch (cursor 0) closes it.
  ASSERT_TRUE(feed(getMore(4, 77), true));
  ASSERT_TRUE(feed(legacyReply(4, 0, Doc().i32("a", 1)), false));
  EXPECT_EQ(st.cursors->Find(77), nullptr);
}

// The map holds 256 cursors. The loop opens 1001 to 1257, which is 257 of them, so the last one
// pushes out exactly one entry. The getMore on 1001 after the second query renews it, which leaves
// 1002 as the oldest and the one to go.
TEST_F(ProcessorTest, CursorMapForgetsTheLeastRecentlyUsed) {
  for (std::uint64_t c = 1; c <= 257; ++c) {
    auto id = static_cast<std::uint32_t>(c);
    ASSERT_TRUE(feed(legacyQuery(id, "db.c", Doc().i32("a", 1)), true));
    ASSERT_TRUE(feed(legacyReply(id, 1000 + c, Doc().i32("a", 1)), false));
    if (c == 2) {
      // Touch cursor 1001 so that 1002 becomes the oldest.
      ASSERT_TRUE(feed(getMore(5000, 1001), true));
      // Request id 5000 lies outside the range 1 to 257 used by the loop, so this pair cannot be
      // mixed up with one of its queries.
      ASSERT_TRUE(feed(legacyReply(5000, 1001, Doc().i32("a", 1)), false));
    }
  }
  EXPECT_EQ(st.cursors->Size(), 256u);
  EXPECT_NE(st.cursors->Find(1001), nullptr);
  EXPECT_EQ(st.cursors->Find(1002), nullptr);
  EXPECT_NE(st.cursors->Find(1257), nullptr);

  // An OP_KILL_CURSORS body: a reserved zero, the number of cursors, then their ids. Two of the
  // 256 entries go, which leaves 254.
  ASSERT_TRUE(feed(wireMsg(2007, 0, 0, le32(0) + le32(2) + le64(1001) + le64(1003)), true));
  EXPECT_EQ(st.cursors->Find(1001), nullptr);
  EXPECT_EQ(st.cursors->Find(1003), nullptr);
  EXPECT_EQ(st.cursors->Size(), 254u);
}

// The connection's user changes only when a login conversation ends well: SCRAM answers
// saslStart without error even for a wrong password, and fails at saslContinue.
TEST_F(ProcessorTest, OnlyASuccessfulLoginSetsTheConnectionUser) {
  Doc sasl = scramStart("$db");
  Doc saslContinue = scramContinue();
  Doc started = scramStep(false);
  Doc finished = scramStep(true);
  Doc refused = loginRefused();
  // The user changes when a reply has both "ok" 1 and "done" true. The reply with "ok" 1 and an
  // errmsg but no "done" therefore leaves bob in place.
  struct Case {
    const char* name;
    std::vector<Doc> replies;  // to saslStart, then to each saslContinue
    std::string user;
  } cases[] = {
      {"saslStart refused", {refused}, "bob"},
      {"saslStart with a warning", {Doc().dbl("ok", 1).str("errmsg", "warning")}, "bob"},
      {"wrong password: saslContinue refused", {started, refused}, "bob"},
      {"conversation still open", {started, started}, "bob"},
      {"conversation done", {started, started, finished}, "alice"},
      {"done at once", {finished}, "alice"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st.OnClear();
    // Set after OnClear(), so each case starts as bob whatever user or open login the one before
    // left.
    st.user = "bob";
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      ASSERT_TRUE(feed(opMsg(id, 0, i == 0 ? sasl : saslContinue), true));
      ASSERT_TRUE(feed(opMsg(id + 1000, id, c.replies[i]), false));
      ++id;
      // Each pair puts one event in the channel. It is taken out here so that the next() after the
      // loop returns the event of the find.
      next();
    }
    EXPECT_EQ(st.user, c.user);
  }
  // The last case ended with alice logged in, so a later command on the same connection must carry
  // her name in its event.
  ASSERT_TRUE(feed(opMsg(id, 0, Doc().str("find", "c").str("$db", "db")), true));
  ASSERT_TRUE(feed(opMsg(id + 1000, id, Doc().dbl("ok", 1)), false));
  EXPECT_EQ(next()->user, "alice");
}

// Drivers for current servers start the login inside the handshake
// ("speculativeAuthenticate") and go on with saslContinue only; the user is the one the
// handshake names, taken when the conversation ends well.
TEST_F(ProcessorTest, SpeculativeLoginSetsTheUserWhenItSucceeds) {
  Doc scram = scramStart("db");
  // X.509 needs no saslContinue: the login ends with the handshake reply, which is why its cases
  // have no further replies.
  Doc x509 = Doc()
                 .i32("authenticate", 1)
                 .str("mechanism", "MONGODB-X509")
                 .str("user", "CN=carol")
                 .str("db", "$external");
  // The reply in this case names CN=carol, yet the user stays bob: the name is taken from the
  // request, and this one has none.
  Doc x509NoUser =
      Doc().i32("authenticate", 1).str("mechanism", "MONGODB-X509").str("db", "$external");
  Doc saslContinue = scramContinue();
  // "done" is false: the server has taken up the login, but the user must not change until a later
  // step ends it.
  Doc serverFirst = Doc().i32("conversationId", 1).boolean("done", false).bin("payload", 0, "r=x");
  auto helloReply = [](const Doc& speculative) {
    return Doc()
        .boolean("isWritablePrimary", true)
        .doc("speculativeAuthenticate", speculative)
        .dbl("ok", 1);
  };
  // A successful handshake without a speculativeAuthenticate element: "ok" 1 on the hello alone is
  // not a login.
  Doc plainHello = Doc().boolean("isWritablePrimary", true).dbl("ok", 1);
  Doc started = scramStep(false);
  Doc finished = scramStep(true);
  Doc refused = loginRefused();
  struct Case {
    const char* name;
    bool legacy;  // isMaster over OP_QUERY (the first handshake) instead of OP_MSG hello
    Doc login;
    Doc helloAnswer;
    std::vector<Doc> replies;  // to each saslContinue
    std::string user;
  } cases[] = {
      {"SCRAM over OP_MSG, conversation done",
       false,
       scram,
       helloReply(serverFirst),
       {started, finished},
       "alice"},
      {"SCRAM over OP_QUERY, conversation done",
       true,
       scram,
       helloReply(serverFirst),
       {finished},
       "alice"},
      {"SCRAM, wrong password", true, scram, helloReply(serverFirst), {refused}, "bob"},
      {"SCRAM, conversation still open", false, scram, helloReply(serverFirst), {started}, "bob"},
      {"server did not take up the login", true, scram, plainHello, {}, "bob"},
      {"handshake refused", false, scram, refused, {}, "bob"},
      {"X.509 with its user",
       true,
       x509,
       helloReply(Doc().str("dbname", "$external").str("user", "CN=carol")),
       {},
       "CN=carol"},
      {"X.509 without a user",
       false,
       x509NoUser,
       helloReply(Doc().str("dbname", "$external").str("user", "CN=carol")),
       {},
       "bob"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st.OnClear();
    st.user = "bob";
    // Over OP_QUERY a command is sent to the database's "$cmd" collection, while OP_MSG names the
    // database in the "$db" element. Both ways have to lead to the same login handling.
    if (c.legacy) {
      Doc hello = Doc().i32("isMaster", 1).doc("speculativeAuthenticate", c.login);
      ASSERT_TRUE(feed(legacyQuery(id, "admin.$cmd", hello), true));
      ASSERT_TRUE(feed(legacyReply(id, 0, c.helloAnswer), false));
    } else {
      Doc hello = Doc().i32("hello", 1).doc("speculativeAuthenticate", c.login).str("$db", "admin");
      ASSERT_TRUE(feed(opMsg(id, 0, hello), true));
      ASSERT_TRUE(feed(opMsg(id + 1000, id, c.helloAnswer), false));
    }
    ++id;
    // Drops the handshake's event; the cases are judged by st.user alone.
    next();
    for (const auto& reply : c.replies) {
      ASSERT_TRUE(feed(opMsg(id, 0, saslContinue), true));
      ASSERT_TRUE(feed(opMsg(id + 1000, id, reply), false));
      ++id;
      next();
    }
    EXPECT_EQ(st.user, c.user);
  }
}

// The reply answers request 7, which was never sent. That is an error whose text gives the id and
// the number of requests still waiting.
TEST_F(ProcessorTest, UnmatchedReplyFails) {
  auto r = feed(opMsg(9, 7, Doc().dbl("ok", 1)), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "processor_reply unmatched rspTo=7 pendingCount=0");
}

// The method table marks replSetGetStatus with IgnoreWarnings, so its errmsg is not counted, while
// the same reply to ping counts as one warning. In neither case does the message become the
// event's error.
TEST_F(ProcessorTest, LegacyReplyWarningsFollowTheMethodTable) {
  struct Case {
    Doc query;
    std::uint32_t warnings;
  } cases[] = {
      {Doc().i32("replSetGetStatus", 1), 0},
      {Doc().i32("ping", 1), 1},
  };
  for (const auto& c : cases) {
    // Request id 1 can be used again in the next round because the reply below has completed it.
    ASSERT_TRUE(feed(legacyQuery(1, "admin.$cmd", c.query), true));
    ASSERT_TRUE(feed(legacyReply(1, 0, Doc().dbl("ok", 0).str("errmsg", "not running")), false));
    auto e = next();
    EXPECT_EQ(e->Warnings(), c.warnings) << e->verb;
    EXPECT_EQ(e->Error(), "");
  }
}

TEST_F(ProcessorTest, SampleTextIsRenderedOnceForConcurrentReaders) {
  ASSERT_TRUE(feed(
      opMsg(1, 0, Doc().str("find", "users").doc("filter", Doc().str("n", "x")).str("$db", "db")),
      true));
  ASSERT_TRUE(feed(opMsg(2, 1, Doc().dbl("ok", 1)), false));
  auto e = next();
  ASSERT_NE(e, nullptr);
  // Has to be false before anything has been rendered, so the answer cannot depend on a finished
  // text.
  EXPECT_FALSE(e->TextIsEmpty());
  std::string a, b;
  std::thread t1([&] { a = e->Text(); });
  std::thread t2([&] { b = e->Text(); });
  // Asked while the two threads may be in the middle of rendering; the answer must still be false.
  bool empty = e->TextIsEmpty();
  t1.join();
  t2.join();
  EXPECT_FALSE(empty);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  auto internal = e->Internal();
  // operator[] adds an empty value for a missing key, so this check also fails if "bson" is not
  // there at all.
  EXPECT_FALSE(internal["bson"].empty());
  EXPECT_EQ(internal["collection"], "users");
  // The flag is a single byte of value 1 and not the digit "1".
  EXPECT_EQ(internal["find"], std::string(1, '\x01'));
}

TEST_F(ProcessorTest, LegacyQueryWithoutKeptBytesHasNoText) {
  // The limit counts when the request is processed. The query is longer than 4 bytes, so its bytes
  // are not kept, and raising the limit before the reply does not bring them back.
  SetMaxImportantSampleLength(4);
  ASSERT_TRUE(feed(legacyQuery(1, "db.c", Doc().i32("a", 1)), true));
  // Set back by hand because restore() in the fixture does not cover this setting.
  SetMaxImportantSampleLength(16384);
  ASSERT_TRUE(feed(legacyReply(1, 0, Doc().i32("a", 1)), false));
  auto e = next();
  EXPECT_EQ(e->TextEmptyReason(), "payload-too-long");
  EXPECT_EQ(e->Text(), "");
  EXPECT_TRUE(e->TextIsEmpty());
  EXPECT_TRUE(e->Internal().empty());
}

namespace {

// A log output that keeps its lines in memory. The vector is shared so that the test can still
// read it after handing the object over to the logger.
struct Lines : qv::log::Output {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  qv::Status Write(std::string_view line) override {
    lines->emplace_back(line);
    return {};
  }
};

}  // namespace

TEST(SlowQueryThreshold, FollowsTheServerSetting) {
  auto out = std::make_unique<Lines>();
  // Copied before the move below, after which out is empty.
  auto lines = out->lines;
  qv::log::UseOutput(std::move(out));
  SetSlowQueryTime(100ms);
  // The rows build on each other, as the threshold carries over. Just a type 1 record named
  // slowOpThresholdMs with a usable number changes it: "0" and "abc" leave 100ms, "250" sets
  // 250ms, and the rows after that leave it there.
  struct Case {
    qv::MetricAgentData item;
    std::chrono::nanoseconds want;
    std::string line;
  } cases[] = {
      {{1, "slowOpThresholdMs", "0"}, 100ms, "[WARN] pid"},
      {{1, "slowOpThresholdMs", "abc"}, 100ms, "MetricAgentVariable [slowOpThresholdMs]=[abc]"},
      {{1, "slowOpThresholdMs", "250"}, 250ms, "SlowQueryDuration changed from 100ms to 250ms"},
      {{1, "other", "1"}, 250ms, "MetricAgentVariable [other]=[1]"},
      {{2, "slowOpThresholdMs", "5"}, 250ms, "MetricAgentData Type=2 [slowOpThresholdMs]=[5]"},
      // The peer's text cannot end the line and forge another.
      {{1, "x\n2026/01/01 00:00:00 [FATAL] forged", "\x1b[2J"},
       250ms,
       "MetricAgentVariable [x\\n2026/01/01 00:00:00 [FATAL] forged]=[\\x1b[2J]"},
  };
  for (const auto& c : cases) {
    lines->clear();
    ProcessServerVariable(c.item);
    EXPECT_EQ(SlowQueryTime(), c.want) << c.item.Value;
    // Each record writes exactly one line, whether it is accepted, refused or of an unknown kind.
    ASSERT_EQ(lines->size(), 1u) << c.item.Value;
    EXPECT_NE(lines->front().find(c.line), std::string::npos) << lines->front();
  }
  // A peer repeating records at will gets a bounded number of lines.
  lines->clear();
  for (int i = 0; i < 1000; ++i) ProcessServerVariable({1, "other", std::to_string(i)});
  // The upper bound shows that repeats are held back, the lower one that they are not silenced
  // altogether.
  EXPECT_LE(lines->size(), 10u);
  EXPECT_GE(lines->size(), 1u);
  // Through the queue and its task.
  ServerVariableQueue()->send({1, "slowOpThresholdMs", "40"});
  // The queue is emptied by another task, so the new value shows up some time after send(). This
  // polls 200 times at 5 ms, about one second, and stops as soon as the value is there.
  for (int i = 0; i < 200 && SlowQueryTime() != 40ms; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(SlowQueryTime(), 40ms);
  // No fixture looks after the log output or the threshold, so the test takes its own output away
  // and sets the threshold to one second itself.
  qv::log::UseOutput(nullptr);
  SetSlowQueryTime(1s);
}
