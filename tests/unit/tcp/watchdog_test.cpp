/*
 * Drives a watchdog check with scripted probes instead of real devices and traffic, so that a
 * minute of watching costs one Tick() call. Each check takes a reference fingerprint first, and
 * every later tick consumes the next scripted one until the script runs dry. The tests pin the
 * exact tick of a verdict, its message, and how often the activity probes and the OK and failing
 * callbacks ran. The last two tests leave the script aside and call the real fingerprint function
 * and the full watchdog thread.
 */
#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

using namespace qv::tcp;
using namespace std::chrono_literals;

namespace {

// Scripted probes: one fingerprint and one pair of activity flags per tick.
struct Script {
  std::deque<std::string> prints;
  std::string last;
  bool response = false;
  bool request = false;
  int responseTaken = 0;
  int requestTaken = 0;
  int ok = 0;
  int failing = 0;

  // Fill `prints` before calling this: the reference goes in front because the check reads one
  // fingerprint before its first tick. The callbacks capture `this`, so the Script must stay in
  // place and outlive the returned check.
  WatchdogCheck make(bool trackInactivity, std::string reference) {
    prints.push_front(std::move(reference));
    return WatchdogCheck({{}, "0.0.0.0:27017", false, trackInactivity},
                         {[this] {
                            // Once the queue is empty the last fingerprint repeats, so a script
                            // need only list the changes.
                            if (!prints.empty()) {
                              last = prints.front();
                              prints.pop_front();
                            }
                            return last;
                          },
                          [this] {
                            ++responseTaken;
                            return response;
                          },
                          [this] {
                            ++requestTaken;
                            return request;
                          }},
                         {[this] { ++ok; }, [this] { ++failing; }});
  }
};

// Ticks until a verdict (at most `limit` ticks); returns the tick number (1-based), 0 if none.
int ticksUntilVerdict(WatchdogCheck& c, int limit, std::string* message = nullptr) {
  for (int i = 1; i <= limit; ++i) {
    if (auto v = c.Tick()) {
      if (message) *message = v->message;
      return i;
    }
  }
  return 0;
}

TEST(WatchdogCheck, SteadyBindingsNeverTrigger) {
  Script s;
  s.response = s.request = true;
  auto c = s.make(true, "lo-127.0.0.1:27017-");
  EXPECT_EQ(ticksUntilVerdict(c, 200), 0);
  EXPECT_EQ(s.ok, 200);
  EXPECT_EQ(s.failing, 0);
}

TEST(WatchdogCheck, ChangedBindingsTriggerAtTheNextTick) {
  Script s;
  s.prints = {"eth0-10.0.0.5:27017-", "eth0-10.0.0.6:27017-"};
  auto c = s.make(false, "eth0-10.0.0.5:27017-");
  std::string msg;
  EXPECT_EQ(ticksUntilVerdict(c, 5, &msg), 2);
  EXPECT_EQ(msg,
            "Bindings ([]/0.0.0.0:27017/false) changed from {eth0-10.0.0.5:27017-} to "
            "{eth0-10.0.0.6:27017-}");
}

TEST(WatchdogCheck, UnresolvableOnlyOnTheFifteenthConsecutiveTick) {
  const std::string ref = "eth0-10.0.0.5:27017-";
  {
    Script s;
    // A single empty fingerprint is enough, since it repeats on every later tick.
    s.prints = {""};
    auto c = s.make(false, ref);
    std::string msg;
    EXPECT_EQ(ticksUntilVerdict(c, 30, &msg), 15);
    EXPECT_EQ(msg,
              "Bindings ([]/0.0.0.0:27017/false) changed from {" + ref + "} to {unresolvable}");
  }
  {
    // Resolving again on the 14th tick restarts the count.
    Script s;
    for (int i = 0; i < 13; ++i) s.prints.push_back("");
    s.prints.push_back(ref);
    s.prints.push_back("");
    auto c = s.make(false, ref);
    // Ticks 1 to 13 fail, tick 14 resolves, and ticks 15 to 29 are the fifteen failures in a row
    // that the verdict needs.
    EXPECT_EQ(ticksUntilVerdict(c, 40), 14 + 15);
  }
}

TEST(WatchdogCheck, NeverResolvedGivesUpOnTheFifteenthTick) {
  Script s;
  auto c = s.make(false, "");
  std::string msg;
  EXPECT_EQ(ticksUntilVerdict(c, 30, &msg), 15);
  EXPECT_EQ(msg, "Could not resolve bindings");
}

TEST(WatchdogCheck, FirstResolutionBecomesTheReference) {
  Script s;
  // Ticks 1 and 2 find nothing, tick 3 supplies the reference, tick 4 matches it and tick 5
  // differs. A check that kept the empty reference would report a change at tick 3.
  s.prints = {"", "", "lo-127.0.0.1:1-", "lo-127.0.0.1:1-", "lo-127.0.0.1:2-"};
  auto c = s.make(false, "");
  EXPECT_EQ(ticksUntilVerdict(c, 10), 5);
}

TEST(WatchdogCheck, InactivityCountsMinutesWithoutTrafficInBothDirections) {
  struct Case {
    const char* name;
    bool response, request;
    int responseTakenPer, requestTakenPer;
  };
  // Traffic in one direction still counts as quiet. The request probe is read only when the
  // response probe returned true, hence the 0 in the first two rows.
  const Case cases[] = {
      {"nothing", false, false, 1, 0},
      {"requests only", false, true, 1, 0},
      {"responses only", true, false, 1, 1},
  };
  for (const auto& k : cases) {
    Script s;
    s.response = k.response;
    s.request = k.request;
    auto c = s.make(true, "lo-127.0.0.1:1-");
    std::string msg;
    EXPECT_EQ(ticksUntilVerdict(c, 100, &msg), 61) << k.name;
    EXPECT_EQ(msg, "No sniffer activity in 61 minutes, forcing agent exit") << k.name;
    EXPECT_EQ(s.responseTaken, 61 * k.responseTakenPer) << k.name;
    EXPECT_EQ(s.requestTaken, 61 * k.requestTakenPer) << k.name;
    // Failing from the second quiet minute on; never OK.
    EXPECT_EQ(s.failing, 60) << k.name;
    EXPECT_EQ(s.ok, 0) << k.name;
  }
}

TEST(WatchdogCheck, TrafficResetsTheInactiveMinutes) {
  Script s;
  auto c = s.make(true, "lo-127.0.0.1:1-");
  // Sixty quiet ticks stop one short of the verdict at 61, so the next tick shows the reset at the
  // last possible moment.
  EXPECT_EQ(ticksUntilVerdict(c, 60), 0);
  EXPECT_EQ(c.InactiveMinutes(), 60);
  s.response = s.request = true;
  EXPECT_FALSE(c.Tick());
  EXPECT_EQ(c.InactiveMinutes(), 0);
  EXPECT_EQ(s.ok, 1);
}

TEST(WatchdogCheck, WithoutCallbackNoInactivityTracking) {
  Script s;
  auto c = s.make(false, "lo-127.0.0.1:1-");
  EXPECT_EQ(ticksUntilVerdict(c, 200), 0);
  // The counters never go down, so a zero sum proves that each one is zero.
  EXPECT_EQ(s.responseTaken + s.requestTaken + s.ok + s.failing, 0);
}

TEST(Watchdog, FingerprintOfTheLoopbackDevice) {
  EXPECT_EQ(computeCurrentBindings({"lo"}, "127.0.0.1:27017,127.0.0.1:27018", false),
            "lo-127.0.0.1:27017-127.0.0.1:27018-");
  EXPECT_EQ(computeCurrentBindings({"lo"}, "nonsense", false), "");
  EXPECT_EQ(computeCurrentBindings({"no-such-device-qv"}, "0.0.0.0:27017", false), "");
}

TEST(Watchdog, QuitStopsCaptureAndArmsTheForcedExit) {
  auto quit = std::make_shared<qv::Signal>(0);
  std::atomic<int> nuked{0};
  std::promise<void> exited;
  WatchdogRuntime rt;
  // An hour-long minute keeps periodic ticks out of the test, and the zero grace lets the forced
  // exit follow the quit at once.
  rt.minute = 1h;
  rt.quitGrace = 0s;
  rt.nuke = [&] { ++nuked; };
  rt.exitProcess = [&] { exited.set_value(); };
  // The watchdog never returns: it waits for the process to end.
  std::thread(Watchdog, std::vector<std::string>{"lo"}, "127.0.0.1:27017", false, quit,
              WatchdogCheckin{}, nullptr, rt)
      .detach();
  quit->close();
  ASSERT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
  // The exit callback may run before the nuke callback, so the count gets up to about five more
  // seconds to arrive.
  for (int i = 0; i < 500 && nuked == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(nuked, 1);
}

}  // namespace
