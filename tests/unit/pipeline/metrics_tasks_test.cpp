/*
 * Runs the metrics tasks together on real queues and a 20ms ticker. One query event and one
 * connection event go in, and the test reads samples until the expected points have been seen.
 */
#include "pipeline/metrics_tasks.h"

#include <gtest/gtest.h>

#include "fake_event.h"

namespace qv::pipeline {
namespace {

using namespace std::chrono_literals;

// The tasks as the run sequence starts them, on a fast ticker: query metrics and
// connection statistics arrive, and every task ends with the shutdown order.
TEST(MetricsTasks, ConcurrencyStartedTasksSampleAndEndInShutdownOrder) {
  auto ticker = NewTicker(20ms, -1ns);
  MetricsTaskInputs in;
  in.ticker = ticker.get();
  in.events = std::make_shared<QueryEventChan>(16);
  in.metricSamples = std::make_shared<Chan<Sample>>(400);
  in.connectionEvents = std::make_shared<ConnectionEventChan>(kConnectionEventQueueCapacity);
  in.settings.HostID = 3;
  auto tasks = StartMetricsTasks(in);

  in.events->send(std::make_shared<testing::FakeEvent>());
  in.connectionEvents->send(tcp::ConnOpenSyn);
  bool sawQuery = false, sawConnections = false, sawLogins = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The points may come in different samples and in any order, so each is noted by itself until
  // all three are seen or ten seconds pass.
  while (!(sawQuery && sawConnections && sawLogins) &&
         std::chrono::steady_clock::now() < deadline) {
    Sample s;
    // The short wait lets the loop look at the deadline again even when no sample arrives.
    if (in.metricSamples->recvFor(s, 100ms) != RecvStatus::Ok) continue;
    EXPECT_EQ(s.Host, 3u);
    sawQuery |= s.Points.contains("host.queries.q.0000000000001234.tput");
    sawConnections |= s.Points.contains("agents.qv_docdb_query.connections.open.syn.tput");
    sawLogins |= s.Points.contains("host.auth.failure.tput");
  }
  EXPECT_TRUE(sawQuery);
  EXPECT_TRUE(sawConnections);
  EXPECT_TRUE(sawLogins);

  // Inputs and ticker end first so that the tasks can finish. The sample queue is closed only
  // after they are joined, since they may still send to it.
  in.events->close();
  in.connectionEvents->close();
  ticker->Stop();
  std::thread drain([&] { in.metricSamples->waitClosed(); });
  for (auto& t : tasks) t.join();
  in.metricSamples->close();
  drain.join();
}

}  // namespace
}  // namespace qv::pipeline
