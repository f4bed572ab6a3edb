#include "tcp/connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qv::capture::kTcpAck;
using qv::capture::kTcpSyn;
using qv::capture::TcpPacket;
using namespace qv::tcp;

namespace {

// One call the ordering logic made on the handler.
struct Call {
  std::string what;  // "req", "rsp", "reset", "clear"
  bool reader = false;
  std::string bytes;  // what the handler consumed
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.what << (c.reader ? "" : "(no reader)") << "[" << c.bytes << "]";
}

// Answers with scripted responses (default: consume everything readable) and records calls.
struct Script {
  std::mutex mu;
  std::vector<Call> calls;
  std::deque<DecoderResponse> answers;  // consumed in order; empty -> DecoderConsumed

  std::vector<Call> take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

class RecordingHandler : public TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void OnClear() override { record({"clear"}); }
  void OnConninfo(const qv::MetricAgentData& info) override {
    record({"conninfo", false, info.Name});
  }
  void OnReset() override { record({"reset"}); }
  DecoderResponse OnRequest(Time, TcpReader* r) override { return handle("req", r); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return handle("rsp", r); }

 private:
  void record(Call c) {
    std::lock_guard l(s_->mu);
    s_->calls.push_back(std::move(c));
  }
  DecoderResponse handle(const char* what, TcpReader* r) {
    DecoderResponse ans = DecoderConsumed;
    {
      std::lock_guard l(s_->mu);
      if (r && !s_->answers.empty()) {
        ans = s_->answers.front();
        s_->answers.pop_front();
      }
    }
    Call c{what, r != nullptr, ""};
    if (r && ans == DecoderConsumed) {
      std::string buf(r->RemainingBytes(), '\0');
      r->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      c.bytes = buf;
      r->Clear();
    }
    record(c);
    return ans;
  }
  std::shared_ptr<Script> s_;
};

// Builds packets whose payload bytes live as long as the test.
struct Packets {
  std::deque<std::string> store;
  TcpPacket make(bool request, uint32_t seq, uint32_t ack, std::string payload,
                 uint16_t flags = kTcpAck) {
    store.push_back(std::move(payload));
    TcpPacket p;
    p.IsRequest = request;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.Timestamp = std::chrono::system_clock::now();
    p.Payload = {reinterpret_cast<const uint8_t*>(store.back().data()), store.back().size()};
    return p;
  }
};

struct ConnFixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<tcpConnection> conn;
  Packets pk;
  explicit ConnFixture(uint32_t limit = 400)
      : conn(std::make_shared<tcpConnection>(1, std::make_unique<RecordingHandler>(script),
                                             limit)) {}
  std::pair<bool, bool> push(bool request, uint32_t seq, uint32_t ack, std::string payload,
                             bool rip = true, uint16_t flags = kTcpAck) {
    TcpPacket p = pk.make(request, seq, ack, std::move(payload), flags);
    return conn->pushPacket(p, rip, true);
  }
  // The calls that delivered bytes, ignoring timing signals, resets and clears.
  std::vector<Call> deliveries() {
    std::vector<Call> out;
    for (auto& c : script->take())
      if ((c.what == "req" || c.what == "rsp") && c.reader) out.push_back(c);
    return out;
  }
};

bool has(const std::vector<Call>& calls, const std::string& what) {
  for (auto& c : calls)
    if (c.what == what) return true;
  return false;
}

}  // namespace

TEST(TcpConnection, ResponseMustAcknowledgeExactlyTheRequestEnd) {
  for (uint32_t ack : {105u, 104u, 106u}) {
    SCOPED_TRACE(ack);
    ConnFixture f;
    f.push(true, 100, 7, "hello");
    EXPECT_TRUE(f.conn->request.empty());
    EXPECT_EQ(f.conn->nextSequenceNumber, 105u);
    f.script->take();
    f.push(false, 7, ack, "world");
    auto calls = f.script->take();
    if (ack == 105) {
      EXPECT_TRUE(has(calls, "rsp"));
      EXPECT_EQ(f.conn->nextSequenceNumber, 105u);
    } else {
      EXPECT_TRUE(has(calls, "reset"));
      EXPECT_EQ(f.conn->nextSequenceNumber, 0u);
      // Later responses are dropped until the next request.
      f.push(false, 12, ack, "again");
      EXPECT_TRUE(f.deliveries().empty());
    }
  }
}

// Attached connection information reaches the handler once, at the next change of
// direction, and not again.
TEST(TcpConnection, AttachedConninfoIsHandedOverOnce) {
  ConnFixture f;
  f.conn->AttachConninfo(std::make_shared<qv::MetricAgentData>(
      qv::MetricAgentData{qv::MetricAgentDataServerVar, "slowOpThresholdMs", "100"}));
  f.push(true, 100, 7, "hello");
  f.push(false, 7, 105, "world");
  f.push(true, 105, 12, "again");
  std::vector<Call> handed;
  for (auto& c : f.script->take())
    if (c.what == "conninfo") handed.push_back(c);
  EXPECT_EQ(handed, (std::vector<Call>{{"conninfo", false, "slowOpThresholdMs"}}));
}

// The process-wide total of buffered bytes follows what the streams hold after each
// push: a message still waiting for its end counts, a consumed one and a closed
// connection do not.
TEST(TcpConnection, BufferedBytesTotalFollowsTheStreams) {
  const uint64_t base = tcpStream::BufferedBytesTotal();
  {
    ConnFixture f;
    f.push(true, 100, 7, "hello");
    EXPECT_EQ(tcpStream::BufferedBytesTotal(), base);
    f.script->answers = {DecoderNeedMore, DecoderNeedMore};
    f.push(false, 7, 105, "part1");
    f.push(false, 12, 105, "part2");
    EXPECT_EQ(f.conn->response.bytes(), 10u);
    EXPECT_EQ(tcpStream::BufferedBytesTotal(), base + 10);
    f.push(true, 105, 17, "next");  // the turn flushes the unfinished response
    EXPECT_EQ(tcpStream::BufferedBytesTotal(), base);
    f.script->answers = {DecoderNeedMore};
    f.push(true, 109, 17, "more");
    EXPECT_EQ(tcpStream::BufferedBytesTotal(), base + 4);
  }
  EXPECT_EQ(tcpStream::BufferedBytesTotal(), base);
}

TEST(TcpConnection, RequestInThreePacketsIsFlushedByTheResponse) {
  ConnFixture f;
  f.script->answers = {DecoderNeedMore};
  EXPECT_EQ(f.push(true, 100, 7, "aaa").first, true);
  EXPECT_EQ(f.push(true, 103, 7, "bbb").first, true);
  EXPECT_EQ(f.push(true, 106, 7, "ccc").first, true);
  auto early = f.deliveries();
  ASSERT_EQ(early.size(), 1u) << "only the first packet is offered";
  f.push(false, 7, 109, "reply");
  auto calls = f.deliveries();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Call{"req", true, "aaabbbccc"}));
  EXPECT_EQ(calls[1], (Call{"rsp", true, "reply"}));
}

// A request whose packets cross the 2^32 wrap of the sequence numbers, in order and out
// of order: the packet after the wrap belongs after the one before it.
TEST(TcpConnection, RequestAcrossTheSequenceWrapIsKeptInOrder) {
  const uint32_t start = 0xFFFFFFFAu;  // 6 bytes before the wrap
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    ConnFixture f;
    f.script->answers = {DecoderNeedMore};
    if (reversed) {
      f.push(true, start, 7, "aaaaaa");
      f.push(true, start + 12, 7, "cccccc");  // arrives before its predecessor
      f.push(true, start + 6, 7, "bbbbbb");
    } else {
      f.push(true, start, 7, "aaaaaa");
      f.push(true, start + 6, 7, "bbbbbb");
      f.push(true, start + 12, 7, "cccccc");
    }
    ASSERT_EQ(f.conn->request.size(), 3u);
    EXPECT_EQ(f.conn->request.at(0).Seq, start);
    EXPECT_EQ(f.conn->request.at(2).Seq, start + 12);
    f.script->take();
    f.push(false, 7, start + 18, "reply");
    auto calls = f.deliveries();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Call{"req", true, "aaaaaabbbbbbcccccc"}));
    EXPECT_EQ(calls[1], (Call{"rsp", true, "reply"}));
  }
}

TEST(TcpConnection, OutOfOrderPacketsAreSortedAndDuplicatesDropped) {
  ConnFixture f;
  f.script->answers = {DecoderNeedMore};
  f.push(true, 100, 7, std::string(100, 'a'));
  f.push(true, 300, 7, std::string(100, 'c'));
  f.push(true, 200, 7, std::string(100, 'b'));
  f.push(true, 200, 7, std::string(100, 'X'));  // duplicate
  ASSERT_EQ(f.conn->request.size(), 3u);
  EXPECT_EQ(f.conn->request.at(0).Seq, 100u);
  EXPECT_EQ(f.conn->request.at(1).Seq, 200u);
  EXPECT_EQ(f.conn->request.at(2).Seq, 300u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(f.conn->request.at(i).Saved);
  f.script->take();
  f.push(false, 7, 400, "r");
  auto calls = f.deliveries();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].bytes, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
}

TEST(TcpConnection, RetransmissionBeforeTheBufferStartsOver) {
  ConnFixture f;
  f.script->answers = {DecoderNeedMore, DecoderNeedMore};
  f.push(true, 200, 7, "bb");
  f.push(true, 202, 7, "cc");
  f.script->take();
  f.script->answers = {DecoderNeedMore, DecoderNeedMore};
  f.push(true, 100, 7, "aa");
  auto calls = f.script->take();
  EXPECT_TRUE(has(calls, "clear"));
  ASSERT_EQ(f.conn->request.size(), 1u);
  EXPECT_EQ(f.conn->request.at(0).Seq, 100u);
}

TEST(TcpConnection, LoneRepeatOfAConsumedRequestIsADuplicate) {
  ConnFixture f;
  f.push(true, 100, 7, "ping");
  f.script->take();
  f.push(true, 100, 7, "ping");
  EXPECT_TRUE(f.deliveries().empty());
}

// After a request (100 "ping") and its reply (7 "pong"), copies of bytes already delivered
// arrive late (lossy link, duplicates on a mirror port). They must neither be delivered
// again nor break the pairing of the next exchange.
TEST(TcpConnection, LateRetransmissionsAreDroppedOrTrimmed) {
  struct Case {
    const char* name;
    bool request;
    uint32_t seq, ack;
    std::string payload;
    std::vector<Call> want;
    uint32_t nextReq;  // where the next request starts
  };
  const std::vector<Case> cases = {
      {"copy of the request after its reply", true, 100, 7, "ping", {}, 104},
      {"copy of part of the request", true, 101, 7, "in", {}, 104},
      {"copy of the reply", false, 7, 104, "pong", {}, 104},
      {"segment overlapping the delivered request",
       true,
       102,
       11,
       "ngMORE",
       {{"req", true, "MORE"}},
       108},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnFixture f;
    f.push(true, 100, 7, "ping");
    f.push(false, 7, 104, "pong");
    f.script->take();
    f.push(c.request, c.seq, c.ack, c.payload);
    auto calls = f.script->take();
    std::vector<Call> got;
    for (auto& call : calls) {
      if (call.reader) got.push_back(call);
    }
    EXPECT_EQ(got, c.want);
    if (c.want.empty()) {
      EXPECT_FALSE(has(calls, "reset") || has(calls, "clear"));
    }
    // The next exchange is paired as usual.
    f.push(true, c.nextReq, 11, "next");
    f.push(false, 11, c.nextReq + 4, "answer");
    auto next = f.deliveries();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], (Call{"req", true, "next"}));
    EXPECT_EQ(next[1], (Call{"rsp", true, "answer"}));
  }
}

// A FIN takes one sequence number: the answer to a request sent before the client's
// half-close acknowledges it, and must still be delivered.
TEST(TcpConnection, ReplyAfterAHalfCloseIsDelivered) {
  for (bool finCarriesData : {false, true}) {
    SCOPED_TRACE(finCarriesData);
    ConnFixture f;
    if (finCarriesData) {
      f.push(true, 100, 7, "ping", true, kTcpAck | qv::capture::kTcpFin);
    } else {
      f.push(true, 100, 7, "ping");
      f.push(true, 104, 7, "", true, kTcpAck | qv::capture::kTcpFin);
    }
    f.push(false, 7, 105, "pong");
    auto calls = f.deliveries();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Call{"req", true, "ping"}));
    EXPECT_EQ(calls[1], (Call{"rsp", true, "pong"}));
  }
}

TEST(TcpConnection, StreamAtItsLimitIsShrunkByForceFirst) {
  ConnFixture f(4);
  for (int i = 0; i < 4; ++i) f.script->answers.push_back(DecoderNeedMore);
  // Offered first packet answers NeedMore; the next three are buffered.
  for (uint32_t i = 0; i < 4; ++i) f.push(true, 100 + 10 * i, 7, std::string(10, 'a' + i));
  ASSERT_EQ(f.conn->request.size(), 4u);
  f.script->take();
  f.script->answers = {DecoderNeedMore};  // the forced offer consumes nothing
  f.push(true, 140, 7, std::string(10, 'e'));
  auto calls = f.script->take();
  // The forced offer, then the drop notice without a reader.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "req");
  EXPECT_EQ(calls[1], (Call{"req", false, ""}));
  EXPECT_LT(f.conn->request.size(), 4u);
}

// Few packets, many bytes (segmentation offload makes 64 KB segments): the byte budget
// bounds the stream where the packet limit does not, and the drop is counted.
TEST(TcpConnection, ByteBudgetBoundsAStreamOfLargeSegments) {
  ConnFixture f(400);
  f.conn->SetStreamByteBudget(1000);
  const uint64_t droppedBefore = tcpStream::DroppedForMemory();
  const uint64_t totalBefore = tcpStream::BufferedBytesTotal();
  f.script->answers = {DecoderNeedMore};
  for (uint32_t i = 0; i < 5; ++i) f.push(true, 100 + 400 * i, 7, std::string(400, 'a'), false);
  EXPECT_LE(f.conn->request.bytes(), 1000u);
  EXPECT_LE(tcpStream::BufferedBytesTotal() - totalBefore, 1000u);
  EXPECT_GT(tcpStream::DroppedForMemory(), droppedBefore);
}

TEST(TcpConnection, OverloadWithoutIncompleteReportingNukesTheBuffer) {
  ConnFixture f(4);
  for (int i = 0; i < 8; ++i) f.script->answers.push_back(DecoderNeedMore);
  for (uint32_t i = 0; i < 4; ++i)
    f.push(true, 100 + 10 * i, 7, std::string(10, 'a'), /*rip=*/false);
  ASSERT_EQ(f.conn->request.size(), 4u);
  f.push(true, 140, 7, std::string(10, 'b'), false);
  ASSERT_EQ(f.conn->request.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(f.conn->request.at(i).Payload.empty());
  // Further packets of that direction are dropped until the direction changes.
  f.push(true, 150, 7, std::string(10, 'c'), false);
  EXPECT_EQ(f.conn->request.size(), 4u);
  f.push(false, 7, 160, "r", false);
  EXPECT_TRUE(f.conn->request.empty());
}

TEST(TcpConnection, ForcedFlushOfPayloadlessPacketsEnds) {
  // A nuked stream (payloads emptied) must still drain when flushed by force.
  ConnFixture f(2);
  for (int i = 0; i < 8; ++i) f.script->answers.push_back(DecoderNeedMore);
  f.push(true, 100, 7, "aa", false);
  f.push(true, 102, 7, "bb", false);
  f.push(true, 104, 7, "cc", false);  // overload: payloads emptied
  ASSERT_TRUE(f.conn->request.at(0).Payload.empty());
  f.conn->pushFIN(true, true, false);
  EXPECT_TRUE(f.conn->request.empty());
}

TEST(TcpConnection, SynOnExistingConnectionClearsAndResetsSequence) {
  ConnFixture f;
  f.script->answers = {DecoderNeedMore};
  f.push(true, 100, 7, "partial");
  f.script->take();
  f.push(true, 5000, 0, "", true, kTcpSyn);
  auto calls = f.script->take();
  EXPECT_TRUE(has(calls, "clear"));
  EXPECT_TRUE(f.conn->request.empty());
  EXPECT_EQ(f.conn->nextSequenceNumber, 5001u);
}

TEST(TcpConnection, FlaggingEmptiesStreamsOnce) {
  ConnFixture f;
  f.script->answers = {DecoderNeedMore};
  f.push(true, 100, 7, "x");
  EXPECT_TRUE(f.conn->flagEncryptedConnection());
  EXPECT_TRUE(f.conn->request.empty());
  EXPECT_FALSE(f.conn->flagEncryptedConnection());
  EXPECT_EQ(f.conn->syncStatus(), kSyncFlagged);
  f.conn->close(true);
  EXPECT_EQ(f.conn->syncStatus(), kClosed);
}

TEST(TcpConnection, DumpPktShowsPrintableBytesAndHex) {
  Packets pk;
  TcpPacket p = pk.make(true, 1, 2, std::string("a\x01z", 3), kTcpAck | kTcpSyn);
  p.SrcAddr0 = 0x0100007f;
  p.Source = 5;
  p.DstAddr0 = 0x0200007f;
  p.Dest = 6;
  std::string line = dumpPkt(p, "PANIC", 3, 4);
  EXPECT_NE(line.find("PKT[PANIC-REQ]: reqLen=3 rspLen=4 seq:1 ackseq:2 127.0.0.1:5->127.0.0.2:6 "
                      "FLG:[SYN ACK]"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("PLD:3:a.z HEXPLD:61017a"), std::string::npos) << line;
}

namespace {
struct FakeOwner : ConnectionOwner {
  std::string dev = "test";
  std::mutex mu;
  std::vector<ConnectionState> events;
  const std::string& Device() const override { return dev; }
  void SendEvent(ConnectionState ev) override {
    std::lock_guard l(mu);
    events.push_back(ev);
  }
  void ForgetConnection(tcpConnectionKey, const tcpConnection*) override {}
};

std::unique_ptr<TcpPacket> saved(TcpPacket p) {
  auto out = std::make_unique<TcpPacket>(p);
  out->Save();
  return out;
}

void waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
}
}  // namespace

TEST(ConcurrencyTcpConnection, StalledRequestIsDeliveredByForceInAsyncMode) {
  ConnFixture f;
  auto owner = std::make_shared<FakeOwner>();
  // Every offer answers NeedMore, so only the forced delivery can make progress.
  for (int i = 0; i < 20; ++i) f.script->answers.push_back(DecoderNeedMore);
  f.conn->setAsyncMode(owner, true, true, FlushTiming{2ms, 50ms});
  EXPECT_EQ(owner->activeAsyncConns.load(), 1);
  auto start = std::chrono::steady_clock::now();
  f.conn->enqueue(saved(f.pk.make(true, 100, 7, "half of a request")));
  std::vector<Call> seen;
  waitFor([&] {
    for (auto& c : f.script->take()) seen.push_back(c);
    for (auto& c : seen)
      if (c.what == "req" && !c.reader) return true;
    return false;
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Call& c) {
    return c.what == "req" && !c.reader;
  })) << "the stalled data was never dropped by a forced delivery";
  // 2+4+8+16+32+64 ms of doubling delays come first.
  EXPECT_GE(elapsed, 120ms);
  f.conn->close(true);
  waitFor([&] { return owner->activeAsyncConns.load() == 0; });
  EXPECT_EQ(owner->activeAsyncConns.load(), 0);
  EXPECT_EQ(f.conn->syncStatus(), kClosed);
}

TEST(ConcurrencyTcpConnection, AsyncTaskDeliversInOrderAndFinishesOnClose) {
  ConnFixture f;
  auto owner = std::make_shared<FakeOwner>();
  f.conn->setAsyncMode(owner, true, true, FlushTiming{2ms, 50ms});
  uint32_t seq = 100, ack = 7;
  for (int i = 0; i < 50; ++i) {
    std::string req = "q" + std::to_string(i);
    f.conn->enqueue(saved(f.pk.make(true, seq, ack, req)));
    seq += req.size();
    std::string rsp = "r" + std::to_string(i);
    f.conn->enqueue(saved(f.pk.make(false, ack, seq, rsp)));
    ack += rsp.size();
  }
  f.conn->close(true);
  waitFor([&] { return owner->activeAsyncConns.load() == 0; });
  auto calls = f.deliveries();
  ASSERT_EQ(calls.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(calls[2 * i].bytes, "q" + std::to_string(i));
    EXPECT_EQ(calls[2 * i + 1].bytes, "r" + std::to_string(i));
  }
}

namespace {
size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

// Every asynchronous connection of an owner runs on the owner's few workers, and each still
// gets its stalled message delivered: by its flush timer, or when it is closed first.
TEST(ConcurrencyTcpConnection, ManyAsyncConnectionsShareTheOwnersWorkers) {
  constexpr int kConns = 300;
  auto owner = std::make_shared<FakeOwner>();
  // Counted once the pool runs: a sanitizer runtime may start a thread of its own along
  // with the first one the process makes.
  owner->AsyncWorkers();
  const size_t before = threadsOfThisProcess();
  std::vector<std::unique_ptr<ConnFixture>> timed, closed;
  for (int i = 0; i < kConns; ++i) {
    const bool byTimer = i % 2 == 0;
    auto f = std::make_unique<ConnFixture>();
    // The message looks unfinished when it arrives; the next offer takes it.
    f->script->answers = {DecoderNeedMore, DecoderConsumed};
    f->conn->setAsyncMode(owner, true, true,
                          byTimer ? FlushTiming{1ms, 8ms} : FlushTiming{10s, 60s});
    f->conn->enqueue(saved(f->pk.make(true, 100, 7, "stalled " + std::to_string(i))));
    (byTimer ? timed : closed).push_back(std::move(f));
  }
  EXPECT_EQ(owner->activeAsyncConns.load(), kConns);
  EXPECT_LE(threadsOfThisProcess(), before);

  for (auto& f : closed) f->conn->close(true);
  auto delivered = [](ConnFixture& f) {
    std::lock_guard l(f.script->mu);
    for (auto& c : f.script->calls)
      if (c.what == "req" && c.bytes.starts_with("stalled ")) return true;
    return false;
  };
  waitFor([&] {
    return std::all_of(timed.begin(), timed.end(), [&](auto& f) { return delivered(*f); }) &&
           std::all_of(closed.begin(), closed.end(), [&](auto& f) { return delivered(*f); });
  });
  for (auto& f : timed) EXPECT_TRUE(delivered(*f)) << "not delivered after the time-out";
  for (auto& f : closed) EXPECT_TRUE(delivered(*f)) << "not delivered at close";

  for (auto& f : timed) f->conn->close(true);
  waitFor([&] { return owner->activeAsyncConns.load() == 0; });
  EXPECT_EQ(owner->activeAsyncConns.load(), 0);
  for (auto& f : timed) EXPECT_EQ(f->conn->syncStatus(), kClosed);
}
