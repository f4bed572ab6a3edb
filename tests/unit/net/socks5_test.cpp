// The SOCKS5 client against a scripted proxy: every failure text, and no hang when the
// proxy stalls, closes half-way or answers garbage.
#include "net/socks5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace qv::net {
namespace {

using Bytes = std::vector<uint8_t>;

// One step of the proxy's side: read `expect` bytes (kept in `received`), then send
// `reply`; `close` ends the conversation after the reply, `stall` holds it open silently.
struct Step {
  size_t expect = 0;
  Bytes reply;
  // The connection is also closed once the script runs out, so this flag changes the outcome only
  // when further steps follow.
  bool close = false;
  bool stall = false;
};

// Plays the script for one client on a thread of its own. The test must connect at least once: the
// destructor joins that thread, which otherwise stays in accept.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind left the port at 0, so the system picked a free one, and getsockname has just
    // written it back into `a`.
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening: a client may connect before the thread
    // reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    thread_.join();
    ::close(listener_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Bytes of all steps run together, without marks between greeting, authentication and connect
  // request.
  Bytes received;

 private:
  void serve() {
    int c = ::accept(listener_, nullptr, nullptr);
    for (const Step& s : script_) {
      Bytes buf(s.expect);
      size_t got = 0;
      // TCP may deliver one message in pieces, so reading goes on until the step's count is
      // reached. If the client closes early, the loop ends and only the `got` bytes that arrived
      // are kept.
      while (got < buf.size()) {
        ssize_t n = ::recv(c, buf.data() + got, buf.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // Stored before the reply goes out, so the record of a step precedes anything the client
      // does on that reply.
      received.insert(received.end(), buf.begin(), buf.begin() + static_cast<long>(got));
      // MSG_NOSIGNAL: a client that has already hung up must cause a failed send, not a SIGPIPE
      // that ends the test program.
      if (!s.reply.empty()) ::send(c, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
      if (s.stall) {
        char sink[64];
        // Discards input until the client closes, so the length of a stall is set by the client's
        // own timeout.
        while (::recv(c, sink, sizeof(sink), 0) > 0) {
        }
      }
      if (s.close || s.stall) break;
    }
    ::close(c);
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<Step> script_;
  std::thread thread_;
};

// The short handshake timeout keeps the stalling cases quick. With a user the greeting offers two
// methods and has 4 bytes; without one it has 3, whatever the password.
socks5 clientFor(const ScriptedProxy& p, std::string user = "", std::string password = "") {
  socks5 s;
  s.user = std::move(user);
  s.password = std::move(password);
  s.addr = p.addr();
  s.forward = Direct();
  s.handshakeTimeout = milliseconds(300);
  return s;
}

const Bytes kConnectOK = {5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90};

TEST(Socks5, AuthenticatedConnectByName) {
  std::string user = "alice", password = "pw";
  // greeting (4), auth (1+1+5+1+2), connect (4 + 1 + 11 + 2)
  ScriptedProxy p({{4, {5, 2}}, {10, {1, 0}}, {4 + 1 + 11 + 2, kConnectOK}});
  {
    auto conn = clientFor(p, user, password).Dial("tcp", "db.internal:8443");
    ASSERT_TRUE(conn) << conn.error();
  }
  // The host name goes to the proxy unresolved, as address type 3 with its length 11; the port
  // 8443 is 0x20fb, high byte first.
  Bytes want = {5, 2, 0,  2,   1,   5,   'a', 'l', 'i', 'c', 'e', 2,   'p', 'w', 5,    1,
                0, 3, 11, 'd', 'b', '.', 'i', 'n', 't', 'e', 'r', 'n', 'a', 'l', 0x20, 0xfb};
  EXPECT_EQ(p.received, want);
}

// An IPv4-mapped IPv6 target must go out as plain IPv4 (type 1, 10 bytes in all), a real IPv6 one
// as type 4 with 16 address bytes, 22 in all.
TEST(Socks5, AddressForms) {
  struct Case {
    std::string target;
    Bytes request;
  } cases[] = {
      {"10.0.0.1:80", {5, 1, 0, 1, 10, 0, 0, 1, 0, 80}},
      {"[::ffff:10.0.0.1]:80", {5, 1, 0, 1, 10, 0, 0, 1, 0, 80}},
      {"[2001:db8::1]:1",
       {5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    ScriptedProxy p({{3, {5, 0}}, {c.request.size(), kConnectOK}});
    {
      auto conn = clientFor(p).Dial("tcp", c.target);
      ASSERT_TRUE(conn) << c.target << ": " << conn.error();
    }
    Bytes want = {5, 1, 0};
    want.insert(want.end(), c.request.begin(), c.request.end());
    EXPECT_EQ(p.received, want) << c.target;
  }
}

// The user's length travels in one byte, so 256 characters cannot be sent and method 2 is left out
// of the greeting. The proxy's 0xff means that no offered method suits it.
TEST(Socks5, LongUserOffersNoAuthenticationOnly) {
  ScriptedProxy p({{3, {5, 0xff}}});
  auto conn = clientFor(p, std::string(256, 'u'), "pw").Dial("tcp", "h:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "proxy: SOCKS5 proxy at " + p.addr() + " requires authentication");
  EXPECT_EQ(p.received, (Bytes{5, 1, 0}));
}

TEST(Socks5, FailureTexts) {
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string user, target, error;  // error after "proxy: SOCKS5 proxy at ADDR"
    bool prefixed = true;
  };
  // For target "h:1" the connect request has 4 + 1 + 1 + 2 = 8 bytes, and for "u" with "pw" the
  // authentication has 1 + 1 + 1 + 1 + 2 = 6. Refusals stop after four reply bytes, as the code is
  // reported before any address is read.
  std::vector<Case> cases = {
      {"wrong version", {{3, {4, 0}}}, "", "h:1", " has unexpected version 4"},
      {"rejected", {{4, {5, 2}}, {6, {1, 1}}}, "u", "h:1", " rejected username/password"},
      {"refused",
       {{3, {5, 0}}, {8, {5, 5, 0, 1}}},
       "",
       "h:1",
       " failed to connect: connection refused"},
      {"ttl", {{3, {5, 0}}, {8, {5, 6, 0, 1}}}, "", "h:1", " failed to connect: TTL expired"},
      {"unknown code",
       {{3, {5, 0}}, {8, {5, 42, 0, 1}}},
       "",
       "h:1",
       " failed to connect: unknown error"},
      // Only an offered method may be chosen: password authentication without a user
      // would send empty credentials, and GSSAPI is not spoken at all.
      {"password not offered",
       {{3, {5, 2}}},
       "",
       "h:1",
       " chose authentication method 2, which was not offered"},
      {"gssapi", {{4, {5, 1}}}, "u", "h:1", " chose authentication method 1, which was not offered"},
  };
  for (const auto& c : cases) {
    ScriptedProxy p(c.script);
    auto conn = clientFor(p, c.user, "pw").Dial("tcp", c.target);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error(), "proxy: SOCKS5 proxy at " + p.addr() + c.error) << c.name;
  }
}

TEST(Socks5, BrokenProxiesFailInTime) {
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string user, error;  // error = "proxy: <step> SOCKS5 proxy at ADDR: <cause>"
  };
  // "EOF" means the peer closed before the first byte of a read, "unexpected EOF" part-way through
  // it: with 2 of 4 address bytes sent, the latter. Each step first takes the client's whole
  // message, because closing with unread bytes can reset the connection instead of ending it.
  std::vector<Case> cases = {
      {"closes at once", {{3, {}, true}}, "", "failed to read greeting from|EOF"},
      {"half a greeting", {{3, {5}, true}}, "", "failed to read greeting from|unexpected EOF"},
      {"silent", {{3, {}, false, true}}, "", "failed to read greeting from|i/o timeout"},
      {"silent after auth",
       {{4, {5, 2}}, {6, {}, false, true}},
       "u",
       "failed to read authentication reply from|i/o timeout"},
      {"closes before reply",
       {{3, {5, 0}}, {8, {5, 0}, true}},
       "",
       "failed to read connect reply from|unexpected EOF"},
      {"no bound address",
       {{3, {5, 0}}, {8, {5, 0, 0, 1, 1, 2}, true}},
       "",
       "failed to read address from|unexpected EOF"},
      {"no domain length",
       {{3, {5, 0}}, {8, {5, 0, 0, 3}, true}},
       "",
       "failed to read domain length from|EOF"},
      {"no port",
       {{3, {5, 0}}, {8, {5, 0, 0, 3, 2, 'a', 'b', 1}, true}},
       "",
       "failed to read port from|unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptedProxy p(c.script);
    auto started = Clock::now();
    auto conn = clientFor(p, c.user, "pw").Dial("tcp", "h:1");
    ASSERT_FALSE(conn) << c.name;
    size_t bar = c.error.find('|');
    // The proxy's address is known only at run time, so it is put in where the bar splits step
    // from cause.
    EXPECT_EQ(conn.error(), "proxy: " + c.error.substr(0, bar) + " SOCKS5 proxy at " + p.addr() +
                                ": " + c.error.substr(bar + 1))
        << c.name;
    // Far above the 300 ms handshake timeout, so a slow machine passes while a hang does not.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.name;
  }
}

// Here the address type comes first in the text, unlike the other failures, which lead with the
// step.
TEST(Socks5, GarbageAddressType) {
  ScriptedProxy p({{3, {5, 0}}, {8, {5, 0, 0, 9}, true}});
  auto conn = clientFor(p).Dial("tcp", "h:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "proxy: got unknown address type 9 from SOCKS5 proxy at " + p.addr());
}

// Only the first connection to `p` is accepted; a later one would wait in the listen backlog. The
// overlong name is tried on a second proxy that answers the greeting, so the error may come after
// it, but before the connect request.
TEST(Socks5, TargetChecksBeforeAnyByte) {
  ScriptedProxy p({{1, {}, true}});
  socks5 s = clientFor(p);
  EXPECT_EQ(s.Dial("udp", "h:1").error(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(s.Dial("tcp", "h:http").error(), "proxy: failed to parse port number: http");
  EXPECT_EQ(s.Dial("tcp", "h:70000").error(), "proxy: port number out of range: 70000");
  ScriptedProxy q({{3, {5, 0}}, {1, {}, true}});
  socks5 t = clientFor(q);
  EXPECT_EQ(t.Dial("tcp", std::string(256, 'a') + ":1").error(),
            "proxy: destination hostname too long: " + std::string(256, 'a'));
}

// Relies on nothing listening on local port 1. The forward dialer's error must come through
// unchanged, without the "proxy:" prefix.
TEST(Socks5, ProxyUnreachable) {
  socks5 s;
  s.addr = "127.0.0.1:1";
  s.forward = Direct();
  auto conn = s.Dial("tcp", "h:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace qv::net
