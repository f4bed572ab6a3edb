/*
 * Tests the check-in state table, the handles that write to it, the schedule of the send loop and
 * the events sent at start and stop. The state under test is process-wide, so the fixture clears
 * it, together with the features state, before each case. Cases change a status through Update or
 * a handle, then read it back through Snapshot or a subscriber. Those that send go through a real
 * client to a loopback stub and decode the gzip bodies it recorded.
 */
#include "api/checkin.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "api/features.h"
#include "http_stub.h"
#include "output/telemetry.h"

namespace qv::checkin {
namespace {

class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    features::ResetForTest();
  }
  // Gives an empty string for a task that is not in the table, so a missing entry fails the
  // comparison instead of passing unnoticed.
  static std::string statusOf(const std::string& task) {
    for (const auto& t : Snapshot().Tasks)
      if (t.Name == task) return t.Status;
    return "";
  }
};

TEST_F(CheckinTest, ExitedIsRefinedFromThePreviousStatus) {
  // Only the status just before the exit decides the result: Started, Warn, Exited gives
  // ExitedWarn. In the last case the table already holds ExitedWarn when the second Exited
  // arrives, and it must stay so.
  struct Case {
    std::vector<std::string_view> before;
    std::string_view want;
  } cases[] = {
      {{}, kExitedOK},
      {{kStarted}, kExitedOK},
      {{kStarted, kOK}, kExitedOK},
      {{kStarted, kWarn}, kExitedWarn},
      {{kStarted, kError}, kExited},
      {{kStarted, kTimeout}, kExited},
      {{kStarted, kWarn, kExited}, kExitedWarn},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh task name per case keeps the status of one case from being the previous status of
    // the next.
    std::string task = "task" + std::to_string(i++);
    for (auto s : c.before) Update(task, s, "");
    EXPECT_EQ(Update(task, kExited, ""), c.want) << task;
    EXPECT_EQ(statusOf(task), c.want);
  }
}

TEST_F(CheckinTest, HandleReportsThroughTheTableAndRefusesUseAfterExit) {
  auto s = StartWithTimeout("SampleMetrics", std::chrono::nanoseconds(0));
  EXPECT_EQ(statusOf("SampleMetrics"), "Started");
  // The subscription starts after the handle has stored Started, so the list begins with Warn. The
  // exit reads ExitedOK although a warning came earlier, because OK was the last status before it.
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  s->Warn("slow");
  s->Ok();
  s->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"Warn", "OK", "ExitedOK"}));
  EXPECT_EQ(s->Name(), "SampleMetrics");
  try {
    s->Ok();
    FAIL() << "a change after exit must be a fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "checkin OK for exited SampleMetrics");
  }
}

TEST_F(CheckinTest, ExitOnReturnStoresErrorFirstWhenTheTaskFaults) {
  auto s = StartWithTimeout("GetApiTraffic", std::chrono::nanoseconds(0));
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  try {
    // The guard is destroyed while the exception unwinds, before the catch below runs. It stores
    // Error first, and that is why the exit stays plain Exited and is not refined to ExitedOK.
    ExitOnReturn guard(s);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
  EXPECT_EQ(statusOf("GetApiTraffic"), "Exited");
}

TEST_F(CheckinTest, WatchdogStoresTimeoutOnceForAQuietHandle) {
  auto s = StartWithTimeout("watched", std::chrono::milliseconds(50));
  std::atomic<int> timeouts{0};
  s->Subscribe([&](const std::string& st) {
    if (st == "Timeout") timeouts++;
  });
  // The wait is six times the 50 ms limit, so a watchdog that fired repeatedly would be counted
  // more than once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_EQ(statusOf("watched"), "Timeout");
  // A timeout is not an exit: the handle still takes a new status and replaces Timeout.
  s->Ok();
  EXPECT_EQ(statusOf("watched"), "OK");
  s->Exit();
}

TEST_F(CheckinTest, ScheduleLandsOnTheAgentsOwnSecondOfTheNextMinute) {
  uint32_t spread = SpreadValue("token", 1);
  uint32_t minute = 1700000040;  // a whole minute
  ASSERT_EQ(minute % 60, 0u);
  // Five seconds into a minute, the schedule moves to the next whole minute and adds this agent's
  // offset of 0 to 59 seconds, so the result lies 55 to 114 seconds ahead.
  uint32_t next = NextCheckin(minute + 5, spread);
  EXPECT_GE(next, minute + 60);
  EXPECT_LT(next, minute + 120);
  EXPECT_EQ(next, RandomlyWithinNext(minute + 60, 60, spread));
  // On a whole minute the same minute is used.
  EXPECT_EQ(NextCheckin(minute, spread), RandomlyWithinNext(minute, 60, spread));
  // Different agents spread over the minute.
  std::set<uint32_t> seconds;
  for (uint64_t host = 1; host <= 20; ++host)
    seconds.insert(NextCheckin(minute + 5, SpreadValue("token", host)) % 60);
  // Twenty hosts may share some seconds, so the bound asks for at least nine different ones, not
  // twenty.
  EXPECT_GT(seconds.size(), 8u);
}

TEST_F(CheckinTest, SetupFillsTheProcessRecord) {
  checkin::Setup("qv-docdb-query", "1.9.189", "build 2024-01-01 abc123", nullptr);
  auto st = Snapshot();
  EXPECT_EQ(st.Pid, static_cast<int>(::getpid()));
  EXPECT_EQ(st.Version, "1.9.189");
  EXPECT_EQ(st.Sha, "abc123");
  // Setup is called again on a filled record: the earlier abc123 must not survive a build text
  // that yields no Sha.
  checkin::Setup("qv-docdb-query", "1.9.189", "", nullptr);
  EXPECT_EQ(Snapshot().Sha, "");
  checkin::Setup("qv-docdb-query", "1.9.189", " x", nullptr);
  EXPECT_EQ(Snapshot().Sha, "");
}

TEST_F(CheckinTest, SendLoopChecksInOnTheFirstTickThenWaitsForItsSecond) {
  api::testing::HttpStub stub(
      [](const api::testing::StubRequest&) { return api::testing::HttpAnswer(200, "OK", ""); });
  checkin::Setup("qv", "1", "", api::NewClient(stub.Base(), "tok", nullptr));
  Update("SampleMetrics", kStarted, "");
  // The channel has room for all three ticks, so they can be queued before anything reads them.
  // Closing it lets SendLoop return on this thread once they are used up.
  Chan<TickTime> ticks(4);
  auto now = std::chrono::system_clock::now();
  ticks.send(now);
  ticks.send(now + std::chrono::seconds(1));  // before the next due second: nothing
  // The next due second is less than 120 seconds away, so 125 is past it whatever the time of day.
  // Three ticks thus give two requests.
  ticks.send(now + std::chrono::seconds(125));  // past it
  ticks.close();
  SendLoop("tok", 9, ticks);
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v2/hosts/9/agents/qv/checkin");
  auto body = nlohmann::json::parse(api::testing::Gunzip(reqs[0].body));
  EXPECT_EQ(body["tasks"][0]["name"], "SampleMetrics");
  EXPECT_EQ(body["tasks"][0]["status"], "Started");
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  api::testing::HttpStub stub(
      [](const api::testing::StubRequest&) { return api::testing::HttpAnswer(200, "OK", ""); });
  auto c = api::NewClient(stub.Base(), "tok", nullptr);
  SendStartupEvent(*c, 4, "qv-docdb-query", "1.9.189");
  SendShutdownEvent(*c, 4, "qv-docdb-query 1.9.189 stopped: signal received (terminated)");
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto a = nlohmann::json::parse(api::testing::Gunzip(reqs[0].body));
  auto b = nlohmann::json::parse(api::testing::Gunzip(reqs[1].body));
  EXPECT_EQ(a["type"], "Agent Startup");
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["message"], "qv-docdb-query starting version 1.9.189");
  EXPECT_EQ(a["host"], 4);
  EXPECT_EQ(b["type"], "Agent Shutdown");
  EXPECT_EQ(b["message"], "qv-docdb-query 1.9.189 stopped: signal received (terminated)");
  EXPECT_NE(a["uuid"], b["uuid"]);
}

}  // namespace
}  // namespace qv::checkin
