#include "core/robust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/ewma.h"

using namespace std::chrono_literals;
using qv::robustly::Clock;
using qv::robustly::RestartGuard;
using qv::robustly::RunOptions;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

const Clock::time_point kStart = Clock::time_point{} + 1000h;

TEST(Ewma, SimpleAverageTakesFirstSampleThenAgesOverThirty) {
  qv::ewma::SimpleEWMA avg;
  EXPECT_EQ(avg.Value(), 0);
  avg.Add(4);
  EXPECT_EQ(avg.Value(), 4);
  avg.Add(35);
  EXPECT_DOUBLE_EQ(avg.Value(), 35 * 2.0 / 31 + 4 * 29.0 / 31);
}

TEST(Ewma, VariableAverageReadsZeroUntilElevenSamples) {
  qv::ewma::VariableEWMA avg(0.25);
  for (int i = 1; i <= 10; ++i) {
    avg.Add(i);
    EXPECT_EQ(avg.Value(), 0) << "after sample " << i;
  }
  avg.Add(100);  // starts from the mean of the first ten (5.5)
  EXPECT_DOUBLE_EQ(avg.Value(), 5.5 * 0.75 + 100 * 0.25);
  avg.Add(0);
  EXPECT_DOUBLE_EQ(avg.Value(), (5.5 * 0.75 + 100 * 0.25) * 0.75);
}

TEST(Ewma, AgeOfThirtySelectsTheSimpleAverage) {
  EXPECT_NE(dynamic_cast<qv::ewma::SimpleEWMA*>(qv::ewma::NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<qv::ewma::VariableEWMA*>(qv::ewma::NewMovingAverage(5).get()), nullptr);
}

// Feeds faults at the given offsets from the start; returns the 1-based index of the
// fault at which the guard gave up, or 0.
int GiveUpIndex(RestartGuard& guard, const std::vector<std::chrono::milliseconds>& at) {
  for (size_t i = 0; i < at.size(); ++i) {
    if (guard.Fault(kStart + at[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::vector<std::chrono::milliseconds> Every(std::chrono::milliseconds step, int n,
                                             std::chrono::milliseconds from = 0ms) {
  std::vector<std::chrono::milliseconds> out;
  for (int i = 1; i <= n; ++i) out.push_back(from + step * i);
  return out;
}

TEST(RestartGuard, WhenItGivesUp) {
  // A fault every 100 ms with the agent's defaults: the first ten faults never count;
  // the eleventh (1.1 s) starts exceeding; the first fault at or after 6.1 s gives up.
  auto tight = Every(100ms, 200);
  // With a 1 s timeout the average is the last rate. Exceeding from 1.1 s, a 2 s pause
  // at 2.0 s..4.0 s drops below the limit, and the window starts again at 4.1 s: the
  // guard gives up at 5.1 s (fault 32), not at 2.1 s.
  auto pause = Every(100ms, 20);
  pause.push_back(4000ms);
  for (auto t : Every(100ms, 30, 4000ms)) pause.push_back(t);

  struct Case {
    const char* name;
    double rate;
    std::chrono::nanoseconds timeout;
    std::vector<std::chrono::milliseconds> faults;
    int giveUpAt;
  } cases[] = {
      {"agent defaults", 1, 5s, tight, 61},
      {"rate 0 behaves as 1", 0, 5s, tight, 61},
      {"rate above the fault rate never gives up", 20, 5s, tight, 0},
      {"timeout 0 behaves as 1 s", 1, 0s, tight, 21},
      {"falling below restarts the window", 1, 1s, pause, 32},
  };
  for (const Case& c : cases) {
    RestartGuard guard(c.rate, c.timeout, kStart);
    EXPECT_EQ(GiveUpIndex(guard, c.faults), c.giveUpAt) << c.name;
  }
}

TEST(RestartGuard, ThirtySecondTimeoutUsesTheSimpleAverage) {
  RestartGuard guard(1, 30s, kStart);
  EXPECT_FALSE(guard.Fault(kStart + 2s));
  EXPECT_DOUBLE_EQ(guard.Rate(), 0.5);  // set directly to 1 / b, no warm-up
  guard.Fault(kStart + 3s);
  EXPECT_DOUBLE_EQ(guard.Rate(), 1 * 2.0 / 31 + 0.5 * 29.0 / 31);
}

TEST(RestartGuard, FaultAtTheSameInstantLeavesTheAverageAlone) {
  RestartGuard guard(1, 30s, kStart);
  guard.Fault(kStart + 2s);
  guard.Fault(kStart + 2s);
  EXPECT_EQ(guard.Faults(), 2);
  EXPECT_DOUBLE_EQ(guard.Rate(), 0.5);
}

TEST(RestartGuard, GiveUpTextNamesCountRateAndStart) {
  RestartGuard guard(1, 5s, kStart);
  GiveUpIndex(guard, Every(100ms, 61));
  EXPECT_THAT(
      guard.GiveUpText(),
      MatchesRegex(
          R"(giving up after 61 errors at 10\.00/sec since )"
          R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.1 [-+][0-9]{4} [^ ]+)"));
}

TEST(RobustTime, FractionKeepsOnlySignificantDigits) {
  EXPECT_THAT(
      qv::robustly::FormatTime(kStart + 250ms),
      MatchesRegex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.25 [-+][0-9]{4} [^ ]+)"));
  EXPECT_THAT(
      qv::robustly::FormatTime(kStart),
      MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4} [^ ]+)"));
}

struct Printed {
  std::vector<std::string> lines;
  RunOptions Options(bool printStack) {
    RunOptions o;
    o.RateLimit = 1;
    o.Timeout = 5s;
    o.PrintStack = printStack;
    o.Printer = [this](const std::string& s) { lines.push_back(s); };
    return o;
  }
};

TEST(RobustRun, FaultOnceThenReturnReportsOneFault) {
  Printed printed;
  int calls = 0;
  int faults = qv::robustly::Run(
      [&] {
        if (++calls == 1) throw std::out_of_range("bad index");
      },
      printed.Options(true));
  EXPECT_EQ(faults, 1);
  EXPECT_EQ(calls, 2);
  // The fault's text, its type and the stack of the task where it was thrown.
  ASSERT_EQ(printed.lines.size(), 1u);
  EXPECT_THAT(printed.lines[0],
              StartsWith("[robustly] bad index\nexception of type std::out_of_range, thrown at:\n"
                         "  #0 "));
  EXPECT_THAT(printed.lines[0], HasSubstr("qv::robustly::Run("));
}

TEST(RobustRun, FaultsThatAreNotStandardExceptionsAreCaughtToo) {
  Printed printed;
  int calls = 0;
  int faults = qv::robustly::Run(
      [&] {
        if (++calls < 3) throw 42;
      },
      printed.Options(true));
  EXPECT_EQ(faults, 2);
  EXPECT_THAT(printed.lines, ElementsAre("[robustly] unknown fault\nexception of type int",
                                         "[robustly] unknown fault\nexception of type int"));
}

TEST(RobustRun, WithoutPrintStackNothingIsPrinted) {
  Printed printed;
  int calls = 0;
  EXPECT_EQ(qv::robustly::Run(
                [&] {
                  if (++calls == 1) throw std::runtime_error("x");
                },
                printed.Options(false)),
            1);
  EXPECT_TRUE(printed.lines.empty());
}

TEST(RobustRunDeathTest, ContinuousFaultsEndTheProcessWithCode2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Printed printed;
        RunOptions opts = printed.Options(true);
        // Every reading of the clock is 100 ms later: a fault every 100 ms.
        auto now = kStart;
        opts.Now = [&now] { return now += 100ms; };
        qv::robustly::Run([] { throw std::runtime_error("always"); }, opts);
        std::exit(0);  // not reached
      },
      testing::ExitedWithCode(2),
      "panic: giving up after 61 errors at 10\\.00/sec since [^\n]*\n\n"
      "\\[robustly\\] last fault: always\nexception of type std::runtime_error");
}

TEST(ConcurrencyRobust, GoRobustRunsWithTheSharedOptions) {
  Printed printed;
  qv::robustly::SetOptions(printed.Options(true));
  int calls = 0;
  std::thread task = qv::GoRobust([&] {
    if (++calls <= 2) throw std::runtime_error("again");
  });
  task.join();
  qv::robustly::SetOptions({});
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(printed.lines.size(), 2u);
}

}  // namespace
