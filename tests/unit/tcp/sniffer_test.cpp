/*
 * Replays TCP packets, either built in memory or read from capture files, through a connection
 * sniffer and compares what comes out with expected values: open and close events, delivered
 * bytes, SYN latencies, buffer drops. Packets are prepared first and handed to a replaying source;
 * the sniffer's generator then creates one recording handler per connection, and those handlers
 * write into a shared, mutex-guarded record that outlives them. Settings have to be in place
 * before Run, and results are read once Run has returned. The buffer cap test is the exception,
 * because it also samples totals from inside the run.
 */
#include "tcp/sniffer.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "../../support/replay_source.h"
#include "core/log.h"

using namespace std::chrono_literals;
using namespace qv::tcp;
using qv::capture::kTcpAck;
using qv::capture::kTcpFin;
using qv::capture::kTcpRst;
using qv::capture::kTcpSyn;
using qv::capture::TcpPacket;

namespace {

using qv::testing::ReplaySource;

// Consumes everything it is offered, recording the bytes by direction.
struct Received {
  // Handlers of different connections may run on tasks of their own in async mode, so both they
  // and the tests hold this lock when they touch the maps.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> byOrigin;  // origin -> req, rsp
  std::vector<std::string> cleared;                                     // origins, in order
};

// With an answer other than DecoderConsumed it returns before reading, so the stream keeps its
// bytes and nothing is recorded for the connection.
class ConsumeAll : public TcpConnectionHandler {
 public:
  explicit ConsumeAll(std::shared_ptr<Received> r, DecoderResponse answer = DecoderConsumed)
      : r_(std::move(r)), answer_(answer) {}
  void OnClear() override {
    std::lock_guard l(r_->mu);
    // The origin is learned from requests only, so a connection cleared before a request was
    // offered adds an entry without an address.
    r_->cleared.push_back(origin_);
  }
  void OnConninfo(const qv::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* rd) override {
    // Taken on the request side because a reader's origin is the source of its first packet: for
    // requests that is the client, for responses it would be the server.
    if (rd && origin_.empty()) origin_ = rd->GetOrigin();
    return take(rd, true);
  }
  DecoderResponse OnResponse(Time, TcpReader* rd) override { return take(rd, false); }

 private:
  DecoderResponse take(TcpReader* rd, bool req) {
    // A call without a reader carries no bytes, so there is nothing to take.
    if (!rd) return DecoderConsumed;
    if (answer_ != DecoderConsumed) return answer_;
    // RemainingBytes covers just the run that can be read now, and Read is all or nothing, so the
    // buffer is sized to exactly that amount. Clear afterwards empties the stream, so the same
    // bytes are not offered again.
    std::string buf(rd->RemainingBytes(), '\0');
    rd->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    rd->Clear();
    std::lock_guard l(r_->mu);
    // The lookup creates the entry even when no bytes were read, which matters to tests that check
    // how many origins were recorded.
    auto& slot = r_->byOrigin[origin_];
    (req ? slot.first : slot.second) += buf;
    return DecoderConsumed;
  }
  std::shared_ptr<Received> r_;
  DecoderResponse answer_;
  std::string origin_;
};

// The lowest byte holds the first octet: 0x0a is 10, then 0, 0, and 0x05 in the top byte.
constexpr uint32_t kServer = 0x0500000a;  // 10.0.0.5 as an address word
constexpr uint16_t kPort = 27017;

struct Net {
  // Packets hold views into these strings. A deque keeps its elements in place when it grows at
  // the end, so earlier views stay valid; in a vector, growth would move short strings and leave
  // the views dangling. Copies of the packets share the views, so the Net has to outlive the run.
  std::deque<std::string> store;
  std::vector<TcpPacket> pkts;
  std::chrono::system_clock::time_point t0 = std::chrono::system_clock::time_point{} + 1000s;

  // A packet between client 10.0.0.<client> port <cport> and the server.
  void add(bool toServer, uint8_t client, uint16_t cport, uint16_t flags, uint32_t seq,
           uint32_t ack, std::string payload = "", std::chrono::nanoseconds at = 0ns) {
    // Stored before the packet is filled in, since the payload view has to point at the stored
    // string and not at the parameter.
    store.push_back(std::move(payload));
    TcpPacket p;
    // The client number goes into the top byte, which is the last octet: client 2 gives
    // 0x0200000a, or 10.0.0.2.
    uint32_t caddr = 0x0000000a | (uint32_t{client} << 24);
    p.SrcAddr0 = toServer ? caddr : kServer;
    p.DstAddr0 = toServer ? kServer : caddr;
    p.Source = toServer ? cport : kPort;
    p.Dest = toServer ? kPort : cport;
    p.Flags = flags;
    p.Seq = seq;
    p.AckSeq = ack;
    p.HeaderLen = 40;
    // The system clock may tick more coarsely than nanoseconds, and such a conversion has to be
    // explicit; it truncates.
    p.Timestamp = t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(at);
    p.Payload = {reinterpret_cast<const uint8_t*>(store.back().data()), store.back().size()};
    pkts.push_back(p);
  }
};

struct Harness {
  std::shared_ptr<Received> received = std::make_shared<Received>();
  // Tests read the events only after Run has returned, so the channel has room for far more than
  // one run raises.
  std::shared_ptr<ConnectionEventChan> events = std::make_shared<ConnectionEventChan>(1000);
  std::shared_ptr<SynLatencyChan> latencies = std::make_shared<SynLatencyChan>(1000);
  // Copied by make, so a test has to set it before calling make.
  DecoderResponse answer = DecoderConsumed;

  TcpConnectionSniffer::Ptr make(std::vector<TcpPacket> pkts, CapSyncMode mode,
                                 const std::string& dev = "test0") {
    auto src = std::make_unique<ReplaySource>();
    src->packets = std::move(pkts);
    qv::capture::Netdevice nd;
    nd.Name = dev;
    nd.Binds = {{*qv::capture::IpAddr::Parse("10.0.0.5"), kPort}};
    // The generator captures copies instead of the harness, so it depends on nothing in the
    // harness staying alive.
    auto rec = received;
    auto ans = answer;
    auto s = TcpConnectionSniffer::NewWithGenerator(
        std::move(src), nd, false, 0, 0, true, 0, latencies,
        [rec, ans] { return std::make_unique<ConsumeAll>(rec, ans); });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    (*s)->SetSyncMode(mode);
    (*s)->SetConnectionEvents(events);
    (*s)->SetFlushTiming({1ms, 10ms});
    return *s;
  }
  // Takes events without waiting and stops at the first status other than Ok. The events are
  // removed, so a second call returns only what arrived in between.
  std::vector<ConnectionState> drainEvents() {
    std::vector<ConnectionState> out;
    ConnectionState ev;
    while (events->tryRecv(ev) == qv::RecvStatus::Ok) out.push_back(ev);
    return out;
  }
};

}  // namespace

TEST(ConnectionKeys, IPv6HashAndMappedBindings) {
  // Both a plain and an IPv4-mapped binding give the IPv4 form.
  qv::capture::TcpAddr plain{*qv::capture::IpAddr::Parse("10.0.0.5"), 27017};
  qv::capture::TcpAddr mapped{*qv::capture::IpAddr::Parse("::ffff:10.0.0.6"), 27017};
  EXPECT_EQ(EndpointKey(plain), (uint64_t{0x0500000a} << 16) | 27017);
  EXPECT_EQ(EndpointKey(mapped), (uint64_t{0x0600000a} << 16) | 27017);
  // With these bytes the six results are 13, 6, 7, 0, 5 and 5, so the hash is 0x0d0607000505. Two
  // of the terms are sums, 7+8=15 and 9+10=19, not XORs.
  uint8_t b[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // byte5 = 1^7^11, byte4 = 2^8^12, byte3 = 3^9^13, byte2 = 4^10^14,
  // byte1 = 5^(7+8)^15, byte0 = 6^(9+10)^16
  uint64_t want = (uint64_t{1 ^ 7 ^ 11} << 40) | (uint64_t{2 ^ 8 ^ 12} << 32) |
                  (uint64_t{3 ^ 9 ^ 13} << 24) | (uint64_t{4 ^ 10 ^ 14} << 16) |
                  (uint64_t{5 ^ 15 ^ 15} << 8) | uint64_t{6 ^ 19 ^ 16};
  EXPECT_EQ(ipv6hash48(b), want);
  // The same address as four words, the first byte of each group in the word's lowest byte; both
  // forms have to agree or one address would get two keys.
  EXPECT_EQ(ipv6hash48_comp(0x04030201, 0x08070605, 0x0c0b0a09, 0x100f0e0d), want);
}

// Run(2) allows two connections at once. Clients 1 and 2 fill it, the payload moves client 1 ahead
// of client 2, and client 3's SYN needs a place. The close is expected before the third open, so
// room is made before the new connection is reported.
TEST(TcpConnectionSniffer, EvictsTheLeastRecentlyActiveAtMaxConn) {
  Harness h;
  Net n;
  n.add(true, 1, 1001, kTcpSyn, 100, 0);
  n.add(true, 2, 1002, kTcpSyn, 200, 0);
  n.add(true, 1, 1001, kTcpAck, 101, 9, "hello");  // client 1 is now the most recent
  n.add(true, 3, 1003, kTcpSyn, 300, 0);
  auto s = h.make(n.pkts, CapSyncMode::Sync);
  s->Run(2);
  auto ev = h.drainEvents();
  // Client 2 goes; at the end of the run the remaining connections are closed silently.
  std::vector<ConnectionState> want = {ConnOpenSyn, ConnOpenSyn, ConnCloseLru, ConnOpenSyn};
  EXPECT_EQ(ev, want);
}

TEST(TcpConnectionSniffer, WhatCreatesAConnectionAndWhatEndsIt) {
  struct Case {
    const char* name;
    bool toServer;
    uint16_t flags;
    std::string payload;
    std::vector<ConnectionState> events;
  };
  // Only a SYN or a payload sent by the client, or the server's SYN-ACK, opens a connection.
  // Opening on anything but the client's own SYN is reported as ConnOpenNoSyn, since the start of
  // the connection was not seen.
  std::vector<Case> cases = {
      {"response with payload from unknown connection", false, kTcpAck, "data", {}},
      {"bare ack from unknown connection", true, kTcpAck, "", {}},
      {"server syn-ack", false, kTcpSyn | kTcpAck, "", {ConnOpenNoSyn}},
      {"request with payload", true, kTcpAck, "req", {ConnOpenNoSyn}},
      {"fin+rst on unknown connection", true, kTcpFin | kTcpRst, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Net n;
    n.add(c.toServer, 1, 1001, c.flags, 100, 5, c.payload);
    auto s = h.make(n.pkts, CapSyncMode::Sync);
    s->Run(10);
    EXPECT_EQ(h.drainEvents(), c.events);
  }
  // FIN and RST in one segment count as a FIN close, and the connection ends there without waiting
  // for the server's FIN: its close comes before client 2's open. RST alone is reported as
  // ConnCloseRst.
  Harness h;
  Net n;
  n.add(true, 1, 1001, kTcpSyn, 100, 0);
  n.add(true, 1, 1001, kTcpFin | kTcpRst | kTcpAck, 101, 5);
  n.add(true, 2, 1002, kTcpSyn, 100, 0);
  n.add(true, 2, 1002, kTcpRst, 101, 0);
  auto s = h.make(n.pkts, CapSyncMode::Sync);
  s->Run(10);
  std::vector<ConnectionState> want = {ConnOpenSyn, ConnCloseFin, ConnOpenSyn, ConnCloseRst};
  EXPECT_EQ(h.drainEvents(), want);
}

// The payload of a FIN segment is delivered before its direction closes; a connection
// ends when both directions have sent FIN (the reply after a client's half-close still
// arrives) or at an RST.
TEST(TcpConnectionSniffer, FinPayloadIsDeliveredAndHalfClosedConnectionsLast) {
  struct Case {
    const char* name;
    // A function instead of a packet list, so that each mode fills its own Net with payloads that
    // live as long as that run.
    std::function<void(Net&)> packets;
    std::string req, rsp;
    std::vector<ConnectionState> events;
  };
  const uint16_t finAck = kTcpFin | kTcpAck;
  const std::vector<Case> cases = {
      {"client's last request carries FIN",
       [&](Net& n) {
         // "ping" takes 100 to 103, so the client continues at 104. "last" takes 104 to 107 and
         // its FIN takes one more number, which is why the server then acknowledges 109.
         n.add(true, 1, 1001, kTcpAck, 100, 5, "ping");
         n.add(false, 1, 1001, kTcpAck, 5, 104, "pong");
         n.add(true, 1, 1001, finAck, 104, 9, "last");
         n.add(false, 1, 1001, finAck, 9, 109, "done");
       },
       "pinglast",
       "pongdone",
       {ConnOpenNoSyn, ConnCloseFin}},
      {"half-close, then the reply",
       [&](Net& n) {
         n.add(true, 1, 1001, kTcpAck, 100, 5, "ping");
         // The FIN has no payload but still uses number 104, so the server acknowledges 105. The
         // connection has to stay open here, or "pong" would be lost.
         n.add(true, 1, 1001, finAck, 104, 5);
         n.add(false, 1, 1001, kTcpAck, 5, 105, "pong");
         n.add(false, 1, 1001, finAck, 9, 105);
       },
       "ping",
       "pong",
       {ConnOpenNoSyn, ConnCloseFin}},
      {"server's last reply carries FIN",
       [&](Net& n) {
         // The mirror case: "pong" takes 5 to 8 and the server's FIN takes 9, hence the client's
         // 10. The close is reported once, after the second FIN.
         n.add(true, 1, 1001, kTcpAck, 100, 5, "ping");
         n.add(false, 1, 1001, finAck, 5, 104, "pong");
         n.add(true, 1, 1001, finAck, 104, 10);
       },
       "ping",
       "pong",
       {ConnOpenNoSyn, ConnCloseFin}},
      {"reset ends at once",
       [&](Net& n) {
         n.add(true, 1, 1001, kTcpAck, 100, 5, "ping");
         n.add(false, 1, 1001, kTcpRst, 5, 104, "");
         // Server payload does not open a connection, so this segment after the reset is neither
         // delivered nor reported as a new open.
         n.add(false, 1, 1001, kTcpAck, 5, 104, "late");
       },
       "ping",
       "",
       {ConnOpenNoSyn, ConnCloseRst}},
  };
  for (const auto& c : cases) {
    for (CapSyncMode mode : {CapSyncMode::Sync, CapSyncMode::Async}) {
      SCOPED_TRACE(std::string(c.name) + (mode == CapSyncMode::Sync ? " sync" : " async"));
      Harness h;
      Net n;
      c.packets(n);
      auto s = h.make(n.pkts, mode);
      s->Run(10);
      // Checking straight after Run relies on it finishing the connections' own tasks before it
      // returns, in async mode too.
      EXPECT_EQ(h.drainEvents(), c.events);
      std::lock_guard l(h.received->mu);
      // Has to stop the test on failure, because the next lines dereference the first entry.
      ASSERT_EQ(h.received->byOrigin.size(), 1u);
      EXPECT_EQ(h.received->byOrigin.begin()->second.first, c.req);
      EXPECT_EQ(h.received->byOrigin.begin()->second.second, c.rsp);
    }
  }
}

TEST(TcpConnectionSniffer, SynToFirstResponseLatency) {
  struct Case {
    std::chrono::nanoseconds at;
    bool sent;
  };
  // A server that answers after 2 ms yields a sample; after 11 s or 601 s the value is too old to
  // count as latency and none is sent.
  for (const Case& c : {Case{2ms, true}, Case{11s, false}, Case{601s, false}}) {
    SCOPED_TRACE(c.at.count());
    Harness h;
    Net n;
    // Sent at offset 0, so the expected latency equals the time of the server's first payload.
    // Measuring from the client's ACK at 1 ms would give 1 ms instead of 2 ms, and the empty
    // SYN-ACK must not end the measurement.
    n.add(true, 1, 1001, kTcpSyn, 100, 0, "", 0ns);
    n.add(false, 1, 1001, kTcpSyn | kTcpAck, 900, 101, "", 0ns);
    n.add(true, 1, 1001, kTcpAck, 101, 901, "", 1ms);
    // The server speaks first, acknowledging everything the client sent (nothing).
    n.add(false, 1, 1001, kTcpAck, 901, 101, "hello", c.at);
    auto s = h.make(n.pkts, CapSyncMode::Sync);
    s->Run(10);
    std::chrono::nanoseconds got;
    if (c.sent) {
      ASSERT_EQ(h.latencies->tryRecv(got), qv::RecvStatus::Ok);
      EXPECT_EQ(got, c.at);
    } else {
      EXPECT_NE(h.latencies->tryRecv(got), qv::RecvStatus::Ok);
    }
  }
}

// Each round sends client 1's bare ACK just before a third connection forces an eviction with a
// limit of two. Who is evicted shows whether that ACK counted as activity.
TEST(TcpConnectionSniffer, BareAckRefreshesRecencyOnlyAfterARequest) {
  for (bool afterRequest : {true, false}) {
    SCOPED_TRACE(afterRequest);
    Harness h;
    Net n;
    n.add(true, 1, 1001, kTcpAck, 100, 50, "q1");  // client 1 opens with a request
    n.add(true, 2, 1002, kTcpAck, 100, 50, "q2");  // client 2 is now the most recent
    if (!afterRequest) n.add(false, 1, 1001, kTcpAck, 50, 102, "r1");
    // Comes after client 1's last payload in both rounds, so client 2 is ahead until the bare ACK
    // arrives.
    n.add(false, 2, 1002, kTcpAck, 50, 102, "r2");
    // "r1" takes 50 and 51, so the ACK number is 52 once it was sent and stays 50 otherwise. The
    // sequence number is 102 because "q1" took 100 and 101.
    n.add(true, 1, 1001, kTcpAck, 102, afterRequest ? 50 : 52);  // bare ACK of client 1
    n.add(true, 3, 1003, kTcpAck, 100, 50, "q3");                // forces an eviction
    auto s = h.make(n.pkts, CapSyncMode::Sync);
    s->Run(2);
    auto ev = h.drainEvents();
    std::vector<ConnectionState> want = {ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn};
    EXPECT_EQ(ev, want);
    // After a request, client 1's ACK made it the most recent, so client 2 is evicted;
    // after a response it did not, so client 1 is.
    std::lock_guard l(h.received->mu);
    // The events do not say which client was closed, so the victim is read from the order of
    // OnClear calls. Its entry is the first one, ahead of whatever the end of the run clears.
    ASSERT_FALSE(h.received->cleared.empty());
    EXPECT_EQ(h.received->cleared.front(), afterRequest ? "10.0.0.2:1002" : "10.0.0.1:1001");
  }
}

TEST(TcpConnectionSniffer, AutoModeMovesPendingConnectionsToTheirOwnTask) {
  for (CapSyncMode mode : {CapSyncMode::Auto, CapSyncMode::Sync}) {
    Harness h;
    // The request stays pending because the handler keeps asking for more. It is set before make,
    // which copies it.
    h.answer = DecoderNeedMore;
    Net n;
    n.add(true, 1, 1001, kTcpAck, 100, 50, "partial");
    auto s = h.make(n.pkts, mode);
    s->Run(10);
    // In auto mode the run ends by closing a connection that has its own task.
    EXPECT_EQ(s->activeAsyncConns.load(), 0);
  }
}

TEST(ConcurrencyTcpConnectionSniffer, AsyncModeDeliversEveryByte) {
  Harness h;
  Net n;
  // Next sequence numbers per client: seq for its requests, ack for the server's responses.
  uint32_t seq[5] = {100, 100, 100, 100, 100}, ack[5] = {50, 50, 50, 50, 50};
  for (int round = 0; round < 20; ++round) {
    for (uint8_t c = 0; c < 5; ++c) {
      std::string q = "q" + std::to_string(round), r = "r" + std::to_string(round);
      n.add(true, c + 1, 2000 + c, kTcpAck, seq[c], ack[c], q);
      // Each side has to advance by exactly what it sent, or the next payload would look like a
      // gap. Texts are 2 bytes up to round 9 and 3 bytes from round 10, so seq ends at 100 + 20 +
      // 30 = 150.
      seq[c] += q.size();
      n.add(false, c + 1, 2000 + c, kTcpAck, ack[c], seq[c], r);
      ack[c] += r.size();
    }
  }
  auto s = h.make(n.pkts, CapSyncMode::Async);
  s->Run(10);
  std::lock_guard l(h.received->mu);
  ASSERT_EQ(h.received->byOrigin.size(), 5u);
  std::string wantReq, wantRsp;
  for (int round = 0; round < 20; ++round) {
    wantReq += "q" + std::to_string(round);
    wantRsp += "r" + std::to_string(round);
  }
  // Connections may progress in any order relative to each other, but within each one the bytes
  // have to arrive complete and in order.
  for (auto& [origin, got] : h.received->byOrigin) {
    EXPECT_EQ(got.first, wantReq) << origin;
    EXPECT_EQ(got.second, wantRsp) << origin;
  }
}

namespace {

// Independent reassembly of a capture: per client endpoint, each direction's payload in
// sequence order, each sequence number once.
std::map<std::string, std::pair<std::string, std::string>> reassemble(const std::string& file,
                                                                      const std::string& bind) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  EXPECT_NE(p, nullptr) << err;
  // Segments are keyed by their distance from the first data byte, so walking the map yields the
  // payload in stream order whatever order the packets were captured in.
  struct Dir {
    std::map<uint32_t, std::string> segs;
    std::optional<uint32_t> base;
  };
  std::map<std::string, std::pair<Dir, Dir>> conns;
  pcap_pkthdr* h;
  const u_char* data;
  // Any result other than 1, such as the end of the file, stops the loop. The packet data is only
  // valid until the next call, so payloads are copied below.
  while (pcap_next_ex(p, &h, &data) == 1) {
    TcpPacket pkt;
    if (qv::capture::NewPacketAllocless(*h, data, pcap_datalink(p), pkt) != 0) continue;
    bool toServer = pkt.GetDst() == bind;
    std::string client = toServer ? pkt.GetSrc() : pkt.GetDst();
    Dir& d = toServer ? conns[client].first : conns[client].second;
    // SYN itself uses one sequence number, so the first data byte is one further on.
    if (pkt.Flags & kTcpSyn) d.base = pkt.Seq + 1;
    if (pkt.Payload.empty()) continue;
    // Without a SYN in the capture, the first payload seen marks the start of the direction.
    if (!d.base) d.base = pkt.Seq;
    // emplace keeps the first segment at an offset, so a retransmission starting at the same
    // number adds nothing. The unsigned subtraction also survives wraparound: with base
    // 0xfffffffe, sequence number 2 gives offset 4.
    d.segs.emplace(pkt.Seq - *d.base, std::string(pkt.Payload.begin(), pkt.Payload.end()));
  }
  pcap_close(p);
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (auto& [client, dirs] : conns) {
    std::string req, rsp;
    for (auto& [off, s] : dirs.first.segs) req += s;
    for (auto& [off, s] : dirs.second.segs) rsp += s;
    // Clients that carried no payload are left out, since the caller compares the number of
    // entries with the recorded origins.
    if (!req.empty() || !rsp.empty()) out[client] = {req, rsp};
  }
  return out;
}

}  // namespace

TEST(TcpConnectionSniffer, EveryFixtureReassemblesExactly) {
  namespace fs = std::filesystem;
  int checked = 0;
  for (auto& entry : fs::directory_iterator(QV_FIXTURES_DIR)) {
    if (entry.path().extension() != ".pcap") continue;
    std::string name = entry.path().stem();
    SCOPED_TRACE(name);
    fs::path truthPath = entry.path();
    // Turns name.pcap into name.truth.json, which supplies the server address used by both the
    // sniffer and the reassembly.
    truthPath.replace_extension(".truth.json");
    std::ifstream in(truthPath);
    ASSERT_TRUE(in) << truthPath;
    std::string bind = nlohmann::json::parse(in)["server"]["bind"];
    for (CapSyncMode mode : {CapSyncMode::Sync, CapSyncMode::Async}) {
      SCOPED_TRACE(std::string(CapSyncModeName(mode)));
      // Created anew for each mode, so the second run does not append to the first run's bytes.
      auto received = std::make_shared<Received>();
      auto s = TcpConnectionSniffer::NewTcpDumpSniffer(
          entry.path(), bind, true, 0, 0, true, 0, nullptr,
          [received] { return std::make_unique<ConsumeAll>(received); });
      ASSERT_TRUE(s.has_value()) << s.error().message;
      (*s)->SetSyncMode(mode);
      (*s)->Run(4000);
      auto want = reassemble(entry.path(), bind);
      std::lock_guard l(received->mu);
      ASSERT_EQ(received->byOrigin.size(), want.size());
      for (auto& [client, streams] : want) {
        auto it = received->byOrigin.find(client);
        ASSERT_NE(it, received->byOrigin.end()) << client;
        EXPECT_EQ(it->second.first.size(), streams.first.size()) << client;
        // Compared as a bool so that a mismatch does not print whole streams; the size check above
        // already shows how far off they are.
        EXPECT_TRUE(it->second.first == streams.first) << client << " request bytes differ";
        EXPECT_EQ(it->second.second.size(), streams.second.size()) << client;
        EXPECT_TRUE(it->second.second == streams.second) << client << " response bytes differ";
      }
    }
    ++checked;
  }
  // A directory without captures would skip the loop and pass without testing anything.
  EXPECT_GT(checked, 0) << "no capture fixtures found";
}

namespace {

// Never consumes: records what each client's request stream offered last (at the end of
// the run, the forced flush of what stayed buffered).
struct Offers {
  std::mutex mu;
  std::map<std::string, uint32_t> lastOffered;  // origin -> readable bytes
};

class HoldEverything : public TcpConnectionHandler {
 public:
  explicit HoldEverything(std::shared_ptr<Offers> o) : o_(std::move(o)) {}
  void OnClear() override {}
  void OnConninfo(const qv::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* rd) override {
    if (rd) {
      if (origin_.empty()) origin_ = rd->GetOrigin();
      std::lock_guard l(o_->mu);
      // Overwrites the earlier value, so after the run it holds the size of the final offer.
      o_->lastOffered[origin_] = rd->RemainingBytes();
    }
    // Asking for more on each call keeps the data buffered, which is what pushes the total towards
    // the cap.
    return DecoderNeedMore;
  }
  DecoderResponse OnResponse(Time, TcpReader*) override { return DecoderNeedMore; }

 private:
  std::shared_ptr<Offers> o_;
  std::string origin_;
};

// Replays its packets, then looks at the sniffer while it is still running.
class ReplayThenInspect : public ReplaySource {
 public:
  // Called after the last packet but before the source's loop returns, so connections are still
  // open and their buffers still held.
  std::function<void()> atEnd;
  void LoopWithCallbackAllocless(int n, qv::capture::PacketConsumer consumer) override {
    ReplaySource::LoopWithCallbackAllocless(n, std::move(consumer));
    if (atEnd) atEnd();
  }
};

}  // namespace

// Above the cap on buffered stream data, the connections that waited longest for the rest
// of their message lose their buffers first, as soon as the cap is passed, and each loss is
// counted in the capture statistics.
TEST(TcpConnectionSniffer, BufferCapEvictsTheLongestStalledFirst) {
  const std::string a = "10.0.0.1:1001", b = "10.0.0.2:1002", c = "10.0.0.3:1003";
  // With a cap of 8000 the total goes 3000, 6000, 7000, 10000; dropping B brings it back to 7000.
  // With 6500 the third packet already exceeds it, dropping B leaves 4000, and C raises that to
  // 7000, so A goes as well and 3000 remain.
  struct Case {
    uint64_t cap;
    std::set<std::string> dropped;
  };
  // Buffered in turn: A 3000 bytes, B 3000, A 1000 more (A is now the most recent), C 3000.
  const std::vector<Case> cases = {
      {20000, {}},
      {8000, {b}},     // passed by C: B alone is enough
      {6500, {b, a}},  // passed by A's second part already (B goes), then by C (A goes)
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cap);
    Net n;
    n.add(true, 1, 1001, kTcpAck, 100, 50, std::string(3000, 'a'));
    n.add(true, 2, 1002, kTcpAck, 100, 50, std::string(3000, 'b'));
    n.add(true, 1, 1001, kTcpAck, 3100, 50, std::string(1000, 'a'));
    n.add(true, 3, 1003, kTcpAck, 100, 50, std::string(3000, 'c'));
    auto offers = std::make_shared<Offers>();
    auto src = std::make_unique<ReplayThenInspect>();
    src->packets = n.pkts;
    // Taken before ownership moves to the sniffer; the hook is set through it later, once the
    // sniffer it inspects exists.
    ReplayThenInspect* source = src.get();
    qv::capture::Netdevice nd;
    nd.Name = "cap0";
    nd.Binds = {{*qv::capture::IpAddr::Parse("10.0.0.5"), kPort}};
    auto made = TcpConnectionSniffer::NewWithGenerator(
        std::move(src), nd, false, 0, 0, true, 0, nullptr,
        [offers] { return std::make_unique<HoldEverything>(offers); });
    ASSERT_TRUE(made.has_value());
    auto s = *made;
    // Both totals are static, shared by all streams in the process, so the test works with
    // differences from here and sets the cap relative to this base.
    const uint64_t base = tcpStream::BufferedBytesTotal();
    const uint64_t droppedBefore = tcpStream::DroppedForMemory();
    s->SetBufferedBytesCap(base + tc.cap);
    uint64_t bufferedAtEnd = 0;
    std::optional<qv::capture::Stat> stats;
    // Sampled during the run because buffers are given up when the connections close at its end.
    // The hook captures locals by reference and has to be set before Run.
    source->atEnd = [&] {
      bufferedAtEnd = tcpStream::BufferedBytesTotal() - base;
      if (auto st = s->GetPacketStats()) stats = *st;
    };
    ASSERT_TRUE(s->Run(10));

    EXPECT_LE(bufferedAtEnd, tc.cap);
    ASSERT_TRUE(stats.has_value());
    // An absent entry is read as zero drops.
    const uint64_t counted = stats->DecodeErr.contains("StreamBufferDropped")
                                 ? stats->DecodeErr["StreamBufferDropped"]
                                 : 0;
    EXPECT_EQ(counted - droppedBefore, tc.dropped.size());
    std::lock_guard l(offers->mu);
    const std::map<std::string, uint32_t> full = {{a, 4000}, {b, 3000}, {c, 3000}};
    for (const auto& [origin, bytes] : full) {
      const bool dropped = tc.dropped.contains(origin);
      // A client that kept its data is offered all of it at the end, for A 3000 + 1000 bytes; a
      // dropped one has to end with an offer of 0.
      EXPECT_EQ(offers->lastOffered[origin], dropped ? 0u : bytes)
          << origin << (dropped ? " should have lost its buffer" : " should have kept its buffer");
    }
  }
}
