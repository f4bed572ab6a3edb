#include "platform/uptime.h"

#include <gtest/gtest.h>

namespace qv::uptime {
namespace {

using namespace std::chrono_literals;

// The first second only starts the count; each further whole second adds one.
TEST(Uptime, CountsWholeSecondsAfterTheFirst) {
  struct Case {
    std::chrono::nanoseconds since;
    uint64_t want;
  };
  const Case cases[] = {{0s, 0}, {999ms, 0},  {1s, 0},   {1999ms, 0},
                        {2s, 1}, {2500ms, 1}, {61s, 60}, {-5s, 0}};
  for (const Case& c : cases) EXPECT_EQ(SecondsAfter(c.since), c.want) << c.since.count();
  EXPECT_LT(Seconds(), 100000u);
}

}  // namespace
}  // namespace qv::uptime
