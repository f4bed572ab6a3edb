/*
 * Tests the samplers for connection events, packet capture statistics and login failures. For
 * each, the code that fills a Sample is checked directly, and then the task is run on its own
 * thread with channels for ticks and samples. Connection counts are running totals, login counts
 * restart with each write, and packet statistics are whatever the source reports at that tick. The
 * tasks also end differently: on a closed event queue, on a closed tick channel, or when the
 * source reports the end of the capture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/capture_stats.h"
#include "pipeline/conn_stats.h"
#include "pipeline/login_stats.h"

namespace qv::pipeline {
namespace {

using namespace std::chrono_literals;
using namespace qv::tcp;

// The extra 600 ms show that sample stamps are cut down to the second, not rounded up.
const TickTime kTick = std::chrono::system_clock::from_time_t(1700000000) + 600ms;

// Gives -1 for a missing point, so that a point written as 0 can be told apart from it.
double value(const Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  return it == s.Points.end() ? -1 : it->second.Value;
}

// Tracked connections are the opens minus the closes: 3 + 1 - 2 = 2. The states 0 and 10 change
// none of the checked counts and add no point.
TEST(ConnStats, RunningTotalsAndTrackedConnections) {
  ConnCounters c;
  for (auto ev : {ConnOpenSyn, ConnOpenSyn, ConnOpenSyn, ConnOpenNoSyn, ConnCloseFin, ConnCloseFin,
                  static_cast<ConnectionState>(0), static_cast<ConnectionState>(10)}) {
    c.Add(ev);
  }
  for (int tick = 0; tick < 2; ++tick) {  // totals stay until new events arrive
    Sample s;
    c.Write(s);
    const std::string p = "agents.qv_docdb_query.connections";
    EXPECT_EQ(value(s, p + ".open.syn.tput"), 3);
    EXPECT_EQ(value(s, p + ".open.nosyn.tput"), 1);
    EXPECT_EQ(value(s, p + ".close.fin.tput"), 2);
    EXPECT_EQ(value(s, p + ".encrypted.tput"), 0);
    EXPECT_EQ(value(s, p + ".tracked.count"), 2);
    EXPECT_EQ(s.Points.at(p + ".tracked.count").Type, kTypeGauge);
    EXPECT_EQ(s.Points.at(p + ".open.syn.tput").Type, kTypeTotal);
    EXPECT_EQ(s.Points.size(), 10u);
  }
}

TEST(ConnStats, ConcurrencyTaskSamplesEachTickUntilEventsClose) {
  ConnectionEventChan events(kConnectionEventQueueCapacity);
  Chan<TickTime> ticks(1);
  Chan<Sample> out(4);
  std::thread task([&] { SampleSnifferEvents(events, ticks, out, 9, false); });
  events.send(ConnOpenSyn);
  while (events.size() != 0) std::this_thread::yield();
  // The queue is empty as soon as the event is taken, which can be just before it is counted. The
  // pause covers that gap.
  std::this_thread::sleep_for(10ms);
  ticks.send(kTick);
  auto s = out.recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Timestamp.Seconds, 1700000000u);
  EXPECT_EQ(value(*s, "agents.qv_docdb_query.connections.open.syn.tput"), 1);
  events.close();
  task.join();
}

// The numbers all differ, so a value written under the wrong metric name would show.
capture::Stat someStat() {
  capture::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.ConnTracked = 4;
  st.DecodeErr = {{"ipv4", 3}};
  return st;
}

// The host totals need both conditions, the first device and live metrics; the device's own points
// are written in each case.
TEST(CaptureStats, HostTotalsOnlyForTheFirstDeviceWhileMetricsAreAlive) {
  struct Case {
    const char* name;
    bool first;
    bool alive;
    bool totals;
  };
  const Case cases[] = {
      {"first device, alive", true, true, true},
      {"first device, metrics stalled", true, false, false},
      {"other device", false, true, false},
  };
  for (const Case& c : cases) {
    PacketStatsSource src;
    src.GetGlobalStats = [] { return std::pair<uint64_t, uint64_t>{1000, 5000}; };
    // Stands in for the process-wide liveness state, so the result does not depend on checkpoints
    // set by other tests.
    src.IsAlive = [&] { return c.alive; };
    PacketStatsSettings settings{.Device = "eth0", .WithHostTotals = c.first, .Multiplier = 4};
    Sample s;
    WritePacketStats(s, PacketStatsPrefix("Eth-0"), someStat(), settings, src);
    const std::string p = "agents.all.libpcap.eth_0";
    EXPECT_EQ(value(s, p + ".packets_received.tput"), 10) << c.name;
    EXPECT_EQ(value(s, p + ".packets_captured.tput"), 9) << c.name;
    EXPECT_EQ(value(s, p + ".packets_dropped.tput"), 1) << c.name;
    EXPECT_EQ(value(s, p + ".packets_ifdropped.tput"), 2) << c.name;
    EXPECT_EQ(value(s, p + ".packets_decerr_ipv4.tput"), 3) << c.name;
    EXPECT_EQ(value(s, p + ".connections_tracked.count"), 4) << c.name;
    EXPECT_EQ(s.Points.at(p + ".connections_tracked.count").Type, kTypeGauge);
    // Only the host totals are scaled: 1000 x 4 = 4000 bytes received, and 5000 x 4 = 20000 sent.
    // The packet counts above keep the values the source gave.
    EXPECT_EQ(value(s, "host.status.bytes_received"), c.totals ? 4000 : -1) << c.name;
    EXPECT_EQ(value(s, "host.status.bytes_sent"), c.totals ? 20000 : -1) << c.name;
  }
}

TEST(CaptureStats, ConcurrencyTaskSkipsFailedSecondsAndEndsAtEndOfCapture) {
  Chan<TickTime> ticks(1);
  Chan<Sample> out(4);
  std::atomic<int> calls{0};
  PacketStatsSource src;
  // One good answer, one passing error and then the end of the capture. The error costs only its
  // own second's sample; the "EOF" text ends the task, so join returns although the ticks channel
  // is still open.
  src.GetPacketStats = [&]() -> Result<capture::Stat> {
    switch (++calls) {
      case 1:
        return someStat();
      case 2:
        return Err("stats unavailable");
      default:
        return Err("EOF");
    }
  };
  std::thread task([&] { SamplePacketStats(ticks, out, {.Device = "lo"}, src); });
  for (int i = 0; i < 3; ++i) ticks.send(kTick);
  task.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(out.size(), 1u);
}

TEST(CaptureStats, ConcurrencyDryRunBuildsButSendsNothing) {
  Chan<TickTime> ticks(1);
  Chan<Sample> out(4);
  PacketStatsSource src;
  src.GetPacketStats = [] { return Result<capture::Stat>(someStat()); };
  std::thread task([&] { SamplePacketStats(ticks, out, {.Device = "lo", .DryRun = true}, src); });
  ticks.send(kTick);
  ticks.send(kTick);
  // The source keeps succeeding here, so closing the ticks is what ends the task.
  ticks.close();
  task.join();
  EXPECT_EQ(out.size(), 0u);
}

TEST(LoginStats, CountsRestartEachSecond) {
  LoginCounters c;
  // The three points add up to the five events put in, so codes without a counter of their own are
  // gathered under "other" rather than lost.
  for (uint8_t ev : {0, 1, 1, 2, 200}) c.Add(ev);
  Sample s;
  c.WriteAndReset(s);
  EXPECT_EQ(value(s, "host.auth.blocked.tput"), 1);
  EXPECT_EQ(value(s, "host.auth.failure.tput"), 2);
  EXPECT_EQ(value(s, "host.auth.other.tput"), 2);
  Sample next;
  c.WriteAndReset(next);
  // The point is still written after the restart, with 0 instead of being left out.
  EXPECT_EQ(value(next, "host.auth.failure.tput"), 0);
}

TEST(LoginStats, ConcurrencyClosedQueueEndsTheTaskAndIsReplaced) {
  Chan<TickTime> ticks(1);
  Chan<Sample> out(4);
  Signal done(0);
  // The task is not handed a queue and has to fetch the shared one itself. Holding on to it here
  // lets the test close it and later compare it with its replacement.
  auto queue = LoginEventQueue();
  std::thread task([&] { SampleLoginFailureEvents(ticks, out, 1, false, &done); });
  queue->send(kLoginFailure);
  while (queue->size() != 0) std::this_thread::yield();
  std::this_thread::sleep_for(10ms);
  ticks.send(kTick);
  auto s = out.recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "host.auth.failure.tput"), 1);
  queue->close();
  task.join();
  EXPECT_TRUE(done.closed());
  // A closed queue cannot take events again, so later callers must be given a different one.
  EXPECT_NE(LoginEventQueue(), queue);
}

}  // namespace
}  // namespace qv::pipeline
