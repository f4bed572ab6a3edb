#include "output/aggregator_address.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "aggregator_test_support.h"

namespace {

using namespace std::chrono_literals;
using qv::aggregator::testing::LogCapture;
using qv::aggregator::testing::Receiver;

// A clock that moves only when the choice sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::steady_clock::duration> sleeps;
  qv::RetryClock Clock() {
    return {[this] { return now; },
            [this](std::chrono::steady_clock::duration d) {
              sleeps.push_back(d);
              now += d;
            }};
  }
};

TEST(AggregatorAddress, Choice) {
  auto udp = Receiver::Udp();
  auto unixRx = Receiver::Unix();
  const std::string missing = "/nonexistent-qv-dir/aggr.sock";
  // A path that exists but is no socket: the aggregator may be starting, so it is retried.
  const std::string notSocket = ::testing::TempDir() + "qv-aggr-not-a-socket";
  std::fclose(std::fopen(notSocket.c_str(), "w"));
  struct Case {
    std::string name;
    std::vector<std::string> uris;
    std::string want;  // empty: none usable
    std::size_t sleeps;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"first usable at once", {udp->Address(), "127.0.0.1:1"}, udp->Address(), 0, {}},
      {"unix datagram socket", {unixRx->Address()}, unixRx->Address(), 0, {}},
      {"test sink", {"STA_test_dummy"}, "STA_test_dummy", 0, {}},
      // A failing address is retried every 300 ms until 4 s have passed: tries at 0.0 …
      // 3.9 and 4.2 s, 14 waits; the next address is then used without waiting.
      {"retries until the budget", {notSocket, udp->Address()}, udp->Address(), 14, {notSocket}},
      // A socket file that does not exist (no local aggregator) is passed over at once
      // when an address follows; as the last address it is retried like any other.
      {"missing socket file", {missing, udp->Address()}, udp->Address(), 0, {missing}},
      {"missing socket file last", {missing}, "", 14, {missing}},
      // The budget is shared: once spent, the next bad address is given up at once.
      {"one budget for the list", {missing, "no-port-here"}, "", 14, {missing, "no-port-here"}},
      {"empty list", {}, "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeClock fake;
    auto got = qv::ChooseAggregatorURI(c.uris, fake.Clock());
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("No valid aggregator URIs: ")) << got.error();
      for (const auto& uri : c.uris) EXPECT_NE(got.error().find(uri), std::string::npos) << uri;
      EXPECT_NE(got.error().find("aggr-uri"), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(logs.Count("Using aggregator URI " + c.want), 1);
    }
    EXPECT_EQ(fake.sleeps.size(), c.sleeps);
    for (auto d : fake.sleeps) EXPECT_EQ(d, 300ms);
    for (const auto& uri : c.ignored) {
      EXPECT_EQ(logs.Count("Ignoring aggregator URI " + uri + ": "), 1) << uri;
    }
  }
}

TEST(AggregatorAddress, SendToAggregatorRunsTheChosenSenderAndReportsItsEnd) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto rx = Receiver::Udp();
    LogCapture logs;
    qv::Chan<qv::Sample> q(4);
    qv::Chan<int> done(1);
    std::vector<std::string> checkin;
    qv::CheckinHooks hooks{[&](std::string_view name) { checkin.emplace_back(name); },
                           [&] { checkin.emplace_back("exit"); }};
    qv::Sample s{.Host = 0, .Timestamp = {1}};
    s.Set("host.totals.queries.tput", 3, 'c');
    q.send(std::move(s));
    q.close();
    qv::SendToAggregator({.URIs = {rx->Address()}, .Binary = binary, .AgentName = ""}, q, &done,
                         hooks);
    EXPECT_EQ(done.recv(), 1);
    EXPECT_EQ(checkin, (std::vector<std::string>{"aggregator.SendToAggregator", "exit"}));
    auto got = rx->Drain();
    // The probe is a datagram of zero bytes; the sample follows.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "");
    if (!binary) {
      EXPECT_EQ(got[1], "host.totals.queries.tput 3 c\n");
    }
    EXPECT_EQ(got[1].size(), binary ? 16u + 34u : 29u);
  }
}

TEST(AggregatorClient, UnknownNetworkIsAFault) {
  try {
    (void)qv::aggregator::NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

TEST(AggregatorClient, AddrIsTheResolvedDestination) {
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:8034", "127.0.0.1:8034"},  {"auto", "[::1]:8034", "[::1]:8034"},
      {"udp4", "localhost:8034", "127.0.0.1:8034"}, {"unix", "/run/x.sock", "/run/x.sock"},
      {"udp", "STA_test_dummy", "dummy"},
  };
  for (const auto& c : cases) {
    auto client = qv::aggregator::NewClient(c.network, c.address);
    ASSERT_TRUE(client) << c.address << ": " << client.error();
    EXPECT_EQ((*client)->Addr(), c.want);
  }
  for (std::string bad : {"no-port", "::1:80", "[::1:80"}) {
    EXPECT_FALSE(qv::aggregator::NewClient("auto", bad)) << bad;
  }
}

}  // namespace
