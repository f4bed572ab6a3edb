/*
 * Checks that an empty supervisor marker counts as absent and that the environment is consulted
 * once per process.
 */
#include "platform/supervisor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"

namespace {

TEST(Supervisor, MarkerMustBeNonEmpty) {
  EXPECT_FALSE(qv::platform::SupervisorMarked(nullptr));
  EXPECT_FALSE(qv::platform::SupervisorMarked(""));
  EXPECT_TRUE(qv::platform::SupervisorMarked("1"));
}

TEST(SupervisorDeathTest, ReadOnceAndLoggedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A child process starts without a remembered answer. The variable is gone before the second
  // call, and the anchored pattern admits a single log line.
  EXPECT_EXIT(
      {
        qv::log::SetLevel(qv::log::DEBUG);
        ::setenv("__QV_SUPERVISOR", "yes", 1);
        bool first = qv::platform::IsSupervisorChild();
        ::unsetenv("__QV_SUPERVISOR");
        bool second = qv::platform::IsSupervisorChild();
        std::_Exit(first && second ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^[^\n]*\\[DEBUG\\] pid\\[[0-9]+\\] IsSupervisorChild true\n$");
}

}  // namespace
