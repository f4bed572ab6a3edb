/*
 * Checks how API client counters become metric points, and the task that makes one sample per
 * tick. Running totals go out in every sample, while the points under agents.all appear only when
 * the counters have grown since the previous sample. That depends on state the caller keeps
 * between calls.
 */
#include "api/traffic.h"

#include <gtest/gtest.h>

namespace qv::api {
namespace {

TEST(ApiTrafficTest, TotalsEveryTickGrowthOnlyWhenItGrew) {
  ClientStats prev;
  ClientStats now{3, 500, {{"hosts", 300}, {"events", 200}}};
  // The call also has to bring prev up to now, since the second call below passes the same two
  // objects and expects no growth. Dashes in the agent name become underscores in the point names.
  auto s = ApiTrafficSample(now, prev, 7, "qv-docdb-query", Ts{100});
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp.Seconds, 100u);
  auto at = [&](const std::string& n) { return s.Points.at(n); };
  EXPECT_EQ(at("agents.qv_docdb_query.api.total.req_count").Value, 3);
  EXPECT_EQ(at("agents.qv_docdb_query.api.total.req_count").Type, 'd');
  EXPECT_EQ(at("agents.qv_docdb_query.api.total.bytes_sent").Value, 500);
  EXPECT_EQ(at("agents.qv_docdb_query.api.hosts.bytes_sent").Value, 300);
  EXPECT_EQ(at("agents.qv_docdb_query.api.events.bytes_sent").Type, 'd');
  EXPECT_EQ(at("agents.all.api.total.bytes_sent").Value, 500);
  EXPECT_EQ(at("agents.all.api.total.bytes_sent").Type, 'c');
  EXPECT_EQ(at("agents.all.api.total.req_count").Value, 3);

  // Unchanged counters: no agents.all points on the next tick.
  auto s2 = ApiTrafficSample(now, prev, 7, "qv-docdb-query", Ts{101});
  EXPECT_FALSE(s2.Points.contains("agents.all.api.total.bytes_sent"));
  EXPECT_FALSE(s2.Points.contains("agents.all.api.total.req_count"));
  // The four left are the two totals plus the bytes for hosts and events.
  EXPECT_EQ(s2.Points.size(), 4u);
}

TEST(ApiTrafficTest, TaskReportsOkAfterEachSampleAndEndsWithItsTicks) {
  Chan<Sample> out(8);
  Chan<TickTime> ticks(2);
  ticks.send(std::chrono::system_clock::now());
  ticks.send(std::chrono::system_clock::now());
  // The task runs on this thread and ends when the closed channel is drained, so without the close
  // the call would not return. The output channel has room for 8 samples, since nobody receives
  // meanwhile.
  ticks.close();
  checkin::ResetForTest();
  auto state = checkin::StartWithTimeout("GetApiTraffic", std::chrono::nanoseconds(0));
  int oks = 0;
  state->Subscribe([&](const std::string& s) { oks += s == "OK"; });
  GetApiTraffic(out, 1, "qv", ticks, state.get(), [] { return ClientStats{1, 2, {}}; });
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(oks, 2);
}

}  // namespace
}  // namespace qv::api
