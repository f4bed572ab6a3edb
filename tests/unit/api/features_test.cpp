/*
 * Tests the features list and the loop that publishes it, without a network. Cases register
 * features and set their states directly or through a mirrored check-in handle, then feed SendLoop
 * with ticks whose times are made up, so delays of many seconds pass at once. FakeAgents stands in
 * for the service and keeps each list it is given, which makes the number and timing of
 * publications visible. Features and check-ins are both process-wide, so both are reset before
 * each case.
 */
#include "api/features.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::features {
namespace {

// Records publications; can be told to fail.
class FakeAgents : public api::AgentsService {
 public:
  FakeAgents() : api::AgentsService(nullptr) {}
  Result<api::Response> PublishFeatures(uint64_t, std::string_view,
                                        const std::vector<api::AgentFeature>& f) override {
    // The list is recorded before the failure is returned, so failed attempts count in published
    // too.
    published.push_back(f);
    if (fail) return Err("HTTP Status Code: 500 Internal Server Error [sending 10 bytes]");
    return api::Response{200, "200 OK"};
  }
  std::vector<std::vector<api::AgentFeature>> published;
  bool fail = false;
};

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    checkin::ResetForTest();
  }
  // Runs the loop over ticks at the given offsets (seconds) from now.
  static void run(FakeAgents& agents, std::initializer_list<int> offsets) {
    // There is room for each tick, so the sends cannot block before the loop runs, and the close
    // makes SendLoop return.
    Chan<TickTime> ticks(offsets.size());
    auto now = std::chrono::system_clock::now();
    for (int o : offsets) ticks.send(now + std::chrono::seconds(o));
    ticks.close();
    SendLoop("qv", 1, agents, ticks);
  }
  // An unregistered name gives a default feature with an empty state, which then fails the
  // caller's comparison.
  static api::AgentFeature find(const std::string& name) {
    for (auto& f : Current())
      if (f.Name == name) return f;
    return {};
  }
};

TEST_F(FeaturesTest, TwoFeaturesRegisteredAtStartArePublishedOnceAfter15Seconds) {
  Register("Query Metrics", "On-host query metrics")->SetState(ServiceState::Initializing);
  Register("Query Samples", "Query samples")->SetState(ServiceState::Ok);
  FakeAgents agents;
  // Ticks 1, 5 and 14 fall within the first 15 seconds and publish nothing. Tick 16 sends both
  // features in one list, and 17 and 40 find nothing new.
  run(agents, {1, 5, 14, 16, 17, 40});
  ASSERT_EQ(agents.published.size(), 1u);
  ASSERT_EQ(agents.published[0].size(), 2u);
  EXPECT_EQ(agents.published[0][0].Name, "Query Metrics");
  EXPECT_EQ(agents.published[0][0].State, "Initializing");
  EXPECT_EQ(agents.published[0][0].Severity, "info");
  EXPECT_EQ(agents.published[0][1].State, "Ok");
}

TEST_F(FeaturesTest, SameStateTwiceChangesNothingButAdvancesTheReportTime) {
  auto f = Register("Query Metrics", "d");
  f->SetState(ServiceState::Ok);
  FakeAgents agents;
  run(agents, {16});
  ASSERT_EQ(agents.published.size(), 1u);
  f->SetState(ServiceState::Ok);
  // This is a second SendLoop over the same features. It must not publish again, as setting Ok on
  // a feature that is already Ok is no change.
  run(agents, {16, 20, 40});
  EXPECT_EQ(agents.published.size(), 1u);
}

TEST_F(FeaturesTest, QuietThenChangeWaitsThreeMoreSeconds) {
  auto f = Register("Query Metrics", "d");
  FakeAgents agents;
  Chan<TickTime> ticks(16);
  auto now = std::chrono::system_clock::now();
  // The loop needs its own thread here because the state has to change between two ticks.
  std::thread loop([&] { SendLoop("qv", 1, agents, ticks); });
  ticks.send(now + std::chrono::seconds(16));  // publishes the registration
  ticks.send(now + std::chrono::seconds(32));  // nothing changed: waiting
  while (ticks.size() > 0) std::this_thread::yield();
  // An empty channel shows only that the tick was taken, so the pause gives the loop time to
  // finish handling it before the state changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f->SetState(ServiceState::Ok);
  ticks.send(now + std::chrono::seconds(33));  // noticed: held until 36
  ticks.send(now + std::chrono::seconds(35));
  while (ticks.size() > 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(agents.published.size(), 1u);
  ticks.send(now + std::chrono::seconds(36));
  ticks.close();
  // Joining comes before the final checks, so the last tick has been handled and nothing else
  // touches the list while it is read.
  loop.join();
  ASSERT_EQ(agents.published.size(), 2u);
  EXPECT_EQ(agents.published[1][0].State, "Ok");
}

TEST_F(FeaturesTest, FailedPublicationIsRetried37SecondsLaterWithTheFullList) {
  Register("A", "a");
  Register("B", "b");
  FakeAgents agents;
  agents.fail = true;
  Chan<TickTime> ticks(16);
  auto now = std::chrono::system_clock::now();
  // The try at 16 fails, so the next one is due at 53: ticks 30 and 52 must be passed over. The
  // fake goes on failing, which does not matter as both attempts are recorded.
  for (int o : {16, 30, 52, 53}) ticks.send(now + std::chrono::seconds(o));
  ticks.close();
  std::thread loop([&] { SendLoop("qv", 1, agents, ticks); });
  loop.join();
  ASSERT_EQ(agents.published.size(), 2u);  // at 16 and at 53 (= 16 + 37)
  EXPECT_EQ(agents.published[1].size(), 2u);
}

TEST_F(FeaturesTest, MirrorFollowsTheCheckinStates) {
  auto f = Register("Query Metrics", "d");
  auto s = checkin::StartWithTimeout("Pcap", std::chrono::nanoseconds(0));
  f->MirrorCheckin(*s);
  // The steps share one handle and must run in this order. Unfinished carries the credentials text
  // when it follows Ok, but not when it follows Warn, where the feature is already in
  // TemporaryFailure. An exit gives Cancelled even right after Ok.
  struct Step {
    std::function<void()> act;
    const char* state;
    const char* extra;
  } steps[] = {
      {[&] { s->Ok(); }, "Ok", ""},
      {[&] { s->Warn("w"); }, "TemporaryFailure", ""},
      {[&] { s->Unfinished("u"); }, "TemporaryFailure", ""},
      {[&] { s->Ok(); }, "Ok", ""},
      {[&] { s->Unfinished("u"); }, "TemporaryFailure", "incorrect or missing db credentials"},
      {[&] { s->Ok(); }, "Ok", ""},
      {[&] { s->Exit(); }, "Cancelled", ""},
  };
  for (auto& st : steps) {
    st.act();
    EXPECT_EQ(find("Query Metrics").State, st.state);
    EXPECT_EQ(find("Query Metrics").StateExtra, st.extra);
  }
}

TEST_F(FeaturesTest, InvalidStatesAreFaults) {
  auto f = Register("X", "x");
  EXPECT_THROW(f->SetState(ServiceState::Uninitialized), std::logic_error);
  // The casts build values outside the enums. Setting one throws, while the text functions further
  // down answer "?" instead.
  EXPECT_THROW(f->SetState(static_cast<ServiceState>(10)), std::logic_error);
  EXPECT_THROW(f->SetStateExtra(ServiceState::Ok, static_cast<Severity>(4), ""), std::logic_error);
  EXPECT_EQ(StateText(static_cast<ServiceState>(42)), "?");
  EXPECT_EQ(SeverityText(static_cast<Severity>(9)), "?");
}

TEST_F(FeaturesTest, OkStateOverrideReplacesOk) {
  auto f = Register("X", "x");
  // With the default severity the level follows from the replacing state, which for SetupRequired
  // is warn.
  f->OverrideOkState(ServiceState::SetupRequired, Severity::Default, "configure me");
  f->SetState(ServiceState::Ok);
  EXPECT_EQ(find("X").State, "SetupRequired");
  EXPECT_EQ(find("X").Severity, "warn");
  EXPECT_EQ(find("X").StateExtra, "configure me");
}

}  // namespace
}  // namespace qv::features
