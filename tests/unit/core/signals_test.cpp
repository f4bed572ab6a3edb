/*
 * Checks how signals reach a handler and how the agent shuts down on them. Signal dispositions
 * belong to the whole process and the agent's handler ends it, so tests that start a watcher run
 * in a death-test child. There a detached thread starts the watcher, WaitForWatcher() blocks until
 * SIGTERM is taken over, and then a signal is raised with kill() or SelfInterrupt(). The parent
 * judges the child by its exit code and stderr.
 */
#include "core/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/chan.h"

using namespace std::chrono_literals;

namespace {

TEST(Signals, SelfInterruptBeforeTheWatcherRunsIsRefused) {
  // No test in this process starts the watcher; those that do run in their own child.
  EXPECT_FALSE(qv::signals::SelfInterrupt());
}

TEST(Signals, NamesAndShutdownMessage) {
  EXPECT_EQ(qv::signals::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(qv::signals::SignalName(SIGTERM), "terminated");
  // SIGHUP falls back to its number, 1.
  EXPECT_EQ(qv::signals::SignalName(SIGHUP), "signal 1");
  qv::AgentSignalSettings s{.configName = "qv-docdb-query", .version = "1.2.3"};
  EXPECT_EQ(qv::ShutdownEventMessage(s, SIGTERM),
            "qv-docdb-query 1.2.3 stopped: signal received (terminated)");
}

// Waits until the watcher has taken over the terminate signal (bounded).
void WaitForWatcher() {
  // 500 rounds of 10 ms give up after about 5 s. A SIGTERM sent before the handler is installed
  // would kill the child by its default action, and the expected exit code would not appear.
  for (int i = 0; i < 500; ++i) {
    struct sigaction sa {};
    sigaction(SIGTERM, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) return;
    std::this_thread::sleep_for(10ms);
  }
  std::_Exit(99);
}

// Starts the agent's signal task as the run sequence does.
void StartAgentSignals(std::function<void(const std::string&)> send,
                       std::chrono::milliseconds timeout = 5500ms) {
  std::thread(qv::HandleAgentSignals, qv::AgentSignalSettings{.configName = "qv-docdb-query",
                                                              .version = "1.2.3",
                                                              .sendShutdownEvent = std::move(send),
                                                              .eventTimeout = timeout})
      .detach();
  WaitForWatcher();
}

class SignalsDeathTest : public testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which is risky once threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsDeathTest, TerminateSendsTheEventAndExitsZero) {
  EXPECT_EXIT(
      {
        StartAgentSignals([](const std::string& msg) {
          // Code 98 tells a wrong message apart from the normal exit, which the parent expects to
          // be 0.
          if (msg != "qv-docdb-query 1.2.3 stopped: signal received (terminated)") std::_Exit(98);
        });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(0),
      "\\[INFO\\] pid\\[[0-9]+\\] qv-docdb-query version 1\\.2\\.3 exiting on terminated "
      "\\[event:sent\\] \n");
}

TEST_F(SignalsDeathTest, UnreachableApiTimesOutAndStillExitsZero) {
  EXPECT_EXIT(
      {
        StartAgentSignals(
            [](const std::string&) {
              // Nothing closes this signal, so the sender hangs, and only the 200 ms limit lets
              // the exit go on.
              qv::Signal never(0);
              never.waitClosed();
            },
            200ms);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(0), "exiting on interrupt \\[event:timeout\\] \n");
}

TEST_F(SignalsDeathTest, WithoutAnEventSenderTheLineSaysNothingWasSent) {
  // A null sender gives the same event:timeout mark as one that runs out of time.
  EXPECT_EXIT(
      {
        StartAgentSignals(nullptr);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(0), "exiting on terminated \\[event:timeout\\] \n");
}

TEST_F(SignalsDeathTest, SelfInterruptActsAsTheInterruptKey) {
  EXPECT_EXIT(
      {
        StartAgentSignals([](const std::string&) {});
        if (!qv::signals::SelfInterrupt()) std::_Exit(98);
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(0), "exiting on interrupt \\[event:sent\\] \n");
}

TEST_F(SignalsDeathTest, SelfInterruptIsRefusedWhenTheQueueIsFull) {
  // The handler holds the first signal; the queue's one slot takes the second; a third
  // finds it full.
  EXPECT_EXIT(
      {
        auto entered = std::make_shared<qv::Signal>(0);
        std::thread([entered] {
          // The wait for `entered` before the second call matters: until the handler has taken the
          // first signal, that signal could still fill the slot and the second would be refused.
          qv::signals::HandleStandardSignals([entered](int) {
            entered->close();
            qv::Signal never(0);
            never.waitClosed();
          });
        }).detach();
        WaitForWatcher();
        bool first = qv::signals::SelfInterrupt();
        entered->waitClosed();
        bool second = qv::signals::SelfInterrupt();
        bool third = qv::signals::SelfInterrupt();
        std::_Exit(first && second && !third ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, SecondWatcherIsAFault) {
  EXPECT_EXIT(
      {
        std::thread([] { qv::signals::HandleStandardSignals([](int) {}); }).detach();
        WaitForWatcher();
        try {
          // The first call blocks in its own thread, so this one finds a watcher already in charge
          // and must throw. Code 3 means the exception had the expected text; 1 means another text
          // or no exception.
          qv::signals::HandleStandardSignals([](int) {});
        } catch (const std::logic_error& e) {
          std::_Exit(std::string(e.what()) == "HandleStandardSignals called twice" ? 3 : 1);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
