/*
 * Checks the liveness state, one checkpoint shared by the whole process, first at fixed times and
 * then from two threads at once.
 */
#include "platform/liveness.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(Liveness, AliveForFifteenSecondsAfterACheckpoint) {
  const Clock::time_point t0 = Clock::now();
  SetCheckPointAt(t0);
  struct Case {
    std::chrono::nanoseconds after;
    bool alive;
  };
  // The limit is exclusive: 14.999 s still counts as alive, exactly 15 s does not.
  const Case cases[] = {{0s, true}, {14999ms, true}, {15s, false}, {20s, false}};
  for (const Case& c : cases) EXPECT_EQ(IsAliveAt(t0 + c.after), c.alive) << c.after.count();
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
}

TEST(Liveness, ConcurrencyCheckpointsAndQueriesFromManyThreads) {
  std::thread writer([] {
    for (int i = 0; i < 1000; ++i) SetCheckPoint();
  });
  // Only the concurrent access matters here, so the answers are ignored.
  for (int i = 0; i < 1000; ++i) (void)IsAlive();
  writer.join();
  EXPECT_TRUE(IsAlive());
}

}  // namespace
}  // namespace qv::dbstatus
