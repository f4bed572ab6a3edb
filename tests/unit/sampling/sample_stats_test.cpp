/*
 * Tests how the sampler turns query events into digest registrations, query samples and status
 * codes, and how the tracker turns those codes into metrics and a high-rate event. An event goes
 * into Sampler::Process, which registers its digest, runs the filter chain, puts a sample on one
 * channel and reports each outcome as a counted code on another. The tracker adds the codes up and
 * publishes a Sample on each Tick. The query log, which gets a row for each new digest, is tested
 * on its own and through the sampler. Most clocks are plain variables that the tests move by hand.
 */
#include "sampling/sample_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sample_event.h"
#include "sampling/tracking.h"

namespace qv::sampling {
namespace {

using testing::At;
using testing::SampleEvent;
using namespace std::chrono_literals;

// Holds what a Sampler writes to. The lambdas capture this, so a Rig must not be copied or moved,
// and it has to be declared before the Sampler that uses it so that it outlives it.
struct Rig {
  std::vector<std::vector<api::Query>> sent;
  DigestQueue digests{500, 20000, 0,
                      [this](const std::vector<api::Query>& q) -> qv::Result<api::Response> {
                        sent.push_back(q);
                        return api::Response{200, "200 OK"};
                      }};
  SamplesChan samples{102};
  StatusChan status{10000};
  Clock::time_point now = At(1700000000);

  SampleStatsSettings settings() {
    SampleStatsSettings s;
    s.HostID = 42;
    s.Now = [this] { return now; };
    return s;
  }
  // The codes sent, each entry spelled out as often as it counts.
  std::vector<int> codes() {
    std::vector<int> out;
    StatusCount c;
    while (status.tryRecv(c) == RecvStatus::Ok) out.insert(out.end(), c.Count, c.Code);
    return out;
  }
};

TEST(Sampler, NewDigestAnnouncedOnceAndSlowQuerySampled) {
  Rig rig;
  Sampler s(rig.settings(), &rig.digests, &rig.samples, &rig.status);
  SampleEvent e;
  e.duration = 2s;  // slower than sample-min-family-time
  e.database = "shop";
  e.error = "";
  e.timestamp = At(1700000000, 250000000);
  s.Process(e);
  // The order matters here: the digest is registered before the filters run, and the sample's fate
  // comes last.
  EXPECT_EQ(rig.codes(), (std::vector<int>{kDigestSent, kSampleImportant, kSampleSent}));
  QuerySamplePtr q;
  ASSERT_EQ(rig.samples.tryRecv(q), RecvStatus::Ok);
  EXPECT_EQ(q->Query, e.id);
  EXPECT_EQ(q->Database, "shop");
  EXPECT_EQ(q->Host, 42u);
  // Ts holds whole seconds, so the quarter second of the timestamp is cut off, while Latency keeps
  // fractions.
  EXPECT_EQ(q->Ts, 1700000000u);
  EXPECT_DOUBLE_EQ(q->Latency, 2.0);
  EXPECT_EQ(q->Text, e.text);
  EXPECT_FALSE(q->Truncated);

  // Seen again a second later: no new announcement; the one-per-digest-per-minute
  // limit refuses the important sample.
  rig.now += 1s;
  s.Process(e);
  EXPECT_EQ(rig.codes(), (std::vector<int>{kSampleImportant, kSampleRateLimited, kSampleDropped}));
}

// A run counts the same status codes as its events one by one, and sends each code once
// with its count, in code order.
TEST(Sampler, RunSendsTheCountsOfItsEventsStatusCodes) {
  auto slow = std::make_shared<SampleEvent>();
  slow->duration = 2s;
  slow->timestamp = At(1700000000, 250000000);
  auto quick = std::make_shared<SampleEvent>(*slow);
  quick->id = slow->id + 1;
  quick->duration = 0ns;
  // The null entry checks that ProcessRun skips missing events. The repeated slow event meets the
  // one-per-digest limit, and the zero duration makes the quick one unimportant, so the run yields
  // a mix of codes.
  const std::vector<QueryEventPtr> run{slow, nullptr, quick, slow};

  // Each sampler needs its own rig. With a shared digest queue the second one would find all
  // digests known and would report fewer codes.
  Rig single;
  Sampler one(single.settings(), &single.digests, &single.samples, &single.status);
  Rig batched;
  Sampler many(batched.settings(), &batched.digests, &batched.samples, &batched.status);
  // Twice: the second run's counts start from zero again.
  for (int round = 0; round < 2; ++round) {
    for (const auto& e : run)
      if (e) one.Process(*e);
    many.ProcessRun(run);
    std::vector<int> want = single.codes();
    // Two empty lists would compare equal and prove nothing.
    EXPECT_FALSE(want.empty());
    std::sort(want.begin(), want.end());
    std::vector<StatusCount> entries;
    // A run's entries arrive as separate StatusCount items, read here without expanding them, so
    // that order and uniqueness can be checked; the strict comparison below fails on a code that
    // is sent twice.
    ASSERT_EQ(batched.status.tryRecvBatch(entries, 100), RecvStatus::Ok);
    std::vector<int> got;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(entries[i - 1].Code, entries[i].Code);
      }
      got.insert(got.end(), entries[i].Count, entries[i].Code);
    }
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// The 20000 characters exceed both limits: 16384 for important samples, 4096 for the others. The 5
// ms query is sampled because its digest was never seen. The null pointers show that the sampler
// works without a digest queue or a status channel.
TEST(Sampler, LongTextsAreCutToTheirLimit) {
  for (bool important : {true, false}) {
    Rig rig;
    auto settings = rig.settings();
    settings.Chain.SampleRateLimit = 0;
    Sampler s(settings, nullptr, &rig.samples, nullptr);
    SampleEvent e;
    e.text = std::string(20000, 'x');
    e.duration = important ? 2s : 5ms;
    s.Process(e);
    QuerySamplePtr q;
    ASSERT_EQ(rig.samples.tryRecv(q), RecvStatus::Ok);
    EXPECT_EQ(q->Text.size(), important ? 16384u : 4096u);
    EXPECT_TRUE(q->Truncated);
  }
}

TEST(Sampler, FullSamplesQueueCountsFailedSends) {
  Rig rig;
  SamplesChan tiny(1);
  auto settings = rig.settings();
  // Without the limit filter all three queries reach the channel, which holds one and has no
  // reader. The other two must be counted as failed rather than block Process, which would hang
  // the test.
  settings.Chain.SampleRateLimit = 0;
  Sampler s(settings, nullptr, &tiny, &rig.status);
  SampleEvent e;
  e.duration = 2s;
  for (uint64_t id = 1; id <= 3; ++id) {
    e.id = id;
    s.Process(e);
  }
  auto codes = rig.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kSampleSent), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kSampleFailedSend), 2);
  EXPECT_EQ(tiny.size(), 1u);
}

// A null samples channel switches sampling off. The query is slow enough to be important, yet no
// sample code appears, so the filters are not reported on at all.
TEST(Sampler, DisabledSamplingStillRegistersDigests) {
  Rig rig;
  Sampler s(rig.settings(), &rig.digests, nullptr, &rig.status);
  SampleEvent e;
  e.duration = 2s;
  s.Process(e);
  EXPECT_EQ(rig.codes(), std::vector<int>{kDigestSent});
}

// The filter outcomes are counted as usual, but kDigestSent is missing and the queue knows no
// digest, so a later real run would still announce it.
TEST(Sampler, DryRunFiltersButRegistersNothing) {
  Rig rig;
  auto settings = rig.settings();
  settings.DryRun = true;
  Sampler s(settings, &rig.digests, &rig.samples, &rig.status);
  SampleEvent e;
  e.duration = 2s;
  s.Process(e);
  EXPECT_EQ(rig.codes(), (std::vector<int>{kSampleImportant, kSampleSent}));
  EXPECT_EQ(rig.digests.Known(), 0u);
}

// The two cases are skipped at different depths. A query of the monitoring application still
// registers its digest and only loses its sample. A blacklisted event leaves no code; the new id
// 99 matters, since a known digest would not be announced anyway.
TEST(Sampler, OwnMonitoringQueriesAndBlacklistedEventsAreSkipped) {
  Rig rig;
  Sampler s(rig.settings(), &rig.digests, &rig.samples, &rig.status);
  SampleEvent e;
  e.duration = 2s;
  e.applicationName = "NQM";
  s.Process(e);
  EXPECT_EQ(rig.codes(), (std::vector<int>{kDigestSent, kSampleDropped}));
  e.id = 99;
  e.blacklisted = true;
  s.Process(e);
  EXPECT_TRUE(rig.codes().empty());
}

TEST(Sampler, NewDigestWritesAQueryLogRow) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv_querylog_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "q.csv").string();
  QueryLog log;
  ASSERT_TRUE(log.Open(path, 0));
  EXPECT_EQ(log.BufferCapacity(), 4096u);
  Rig rig;
  auto settings = rig.settings();
  // The sampler gets a pointer to the log, so the log is declared first and outlives it.
  settings.Log = &log;
  Sampler s(settings, &rig.digests, nullptr, nullptr);
  SampleEvent e;
  e.id = 12345;
  e.digest = "users.find(filter:{a:?, b:?})";
  e.text = "say \"hi\"\nthere";
  e.timestamp = At(1700000000, 500000000);
  s.Process(e);
  s.Process(e);                                     // known: no second row
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // still buffered
  // The row reaches the file only here, since it is far smaller than the 4096-byte buffer.
  ASSERT_TRUE(log.Flush());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The row is time, id, digest and text. The two strings are quoted, quotes inside them are
  // doubled, and the line break in the text is kept, so one row can span several lines of the
  // file.
  const std::string want = QueryLogTime(e.timestamp) +
                           ",12345,\"users.find(filter:{a:?, b:?})\",\"say \"\"hi\"\"\nthere\"\n";
  EXPECT_EQ(ss.str(), want);
  EXPECT_NE(want.find(".5 "), std::string::npos);  // fraction without trailing zeros
  log.Close();
  std::filesystem::remove_all(dir);
}

// Sizes 0 and 100 both give 4096, so the requested size cannot go below that. A row of over 5000
// bytes does not fit and is written without a Flush. After Close, Write reports failure, and Open
// does not create a missing directory.
TEST(QueryLog, SmallBufferSizeStillBuffersAFullPage) {
  QueryLog a;
  const auto path =
      std::filesystem::temp_directory_path() / ("qv_querylog_small_" + std::to_string(::getpid()));
  ASSERT_TRUE(a.Open(path.string(), 100));
  EXPECT_EQ(a.BufferCapacity(), 4096u);
  ASSERT_TRUE(a.Write(At(0), 1, "d", std::string(5000, 't')));
  EXPECT_GE(std::filesystem::file_size(path), 5000u);  // a row over the buffer goes out
  a.Close();
  EXPECT_FALSE(a.Write(At(0), 2, "d", "t"));
  std::filesystem::remove(path);
  QueryLog missing;
  EXPECT_FALSE(missing.Open("/nonexistent-dir/x.csv", 0));
}

TEST(Tracker, CountersAreRunningTotalsWithRateGauge) {
  TrackingSettings ts;
  ts.HostID = 7;
  int64_t now = 1700000000;
  ts.Now = [&] { return now; };
  Tracker t(ts, {});
  // The two 6s show up as digests_sent 2 and the single 5 as samples_dropped 1. Counters that got
  // no code are still published, with value 0.
  for (int c : {0, 6, 6, 5}) t.Status(c);
  t.Status(8);  // unknown: warned, not counted
  Sample s1 = t.Tick(At(now));
  EXPECT_EQ(s1.Host, 7u);
  EXPECT_EQ(s1.Timestamp.Seconds, static_cast<uint32_t>(now));
  EXPECT_EQ(s1.Points.at("agents.qv_docdb_query.digests_sent.tput").Value, 2);
  EXPECT_EQ(s1.Points.at("agents.qv_docdb_query.digests_sent.tput").Type, kTypeTotal);
  EXPECT_EQ(s1.Points.at("agents.qv_docdb_query.samples_dropped.tput").Value, 1);
  EXPECT_EQ(s1.Points.at("agents.qv_docdb_query.digests_discarded.tput").Value, 0);
  EXPECT_EQ(s1.Points.at("agents.qv_docdb_query.digests.avg_tput").Type, kTypeGauge);
  EXPECT_EQ(s1.Points.size(), 9u);
  t.Status(6);
  Sample s2 = t.Tick(At(now + 1));
  // 3 and not 1: Tick publishes the totals without resetting them.
  EXPECT_EQ(s2.Points.at("agents.qv_docdb_query.digests_sent.tput").Value, 3);
}

// Codes that arrive counted give the same totals and the same digest rate as the same
// codes one by one, across the rate detector's bucket boundaries.
TEST(Tracker, CountedCodesMatchSingleCodes) {
  int64_t now = 90 * 1000000;
  TrackingSettings ts;
  ts.Now = [&] { return now; };
  Tracker single(ts, {});
  Tracker counted(ts, {});
  for (uint32_t second = 0; second < 400; ++second) {
    // 12 to 16 new digests a second keep the rate over the threshold of 10, so the detector ends
    // up high. The 900 dropped samples go into their own total and must not disturb the digest
    // rate.
    const std::vector<StatusCount> run{{kSampleDropped, 900}, {kDigestSent, 12u + second % 5u}};
    for (const StatusCount& c : run)
      for (uint32_t i = 0; i < c.Count; ++i) single.Status(c.Code);
    counted.Statuses(run);
    const Sample a = single.Tick(At(now));
    const Sample b = counted.Tick(At(now));
    ASSERT_EQ(a.Points.size(), b.Points.size());
    for (const auto& [name, point] : a.Points)
      ASSERT_EQ(b.Points.at(name).Value, point.Value) << name << " at second " << second;
    now += 1;
  }
  EXPECT_TRUE(counted.Detector().High());
}

// A digest level that always rises.
struct RaisingLevel : DigestLevel {
  int raised = 0;
  // Counts before comparing, so even the first call returns true, which tells the tracker that the
  // level was raised.
  bool Increase() override { return ++raised > 0; }
  void Reset() override {}
};

TEST(Tracker, SteadyHighDigestRateReportsUnderThresholdUntilConfirmed) {
  TrackingSettings ts;
  int64_t now = 90 * 1000000;  // a bucket boundary
  ts.Now = [&] { return now; };
  RaisingLevel level;
  ts.Level = &level;
  std::vector<api::Event> events;
  ApiSinks api;
  api.CreateEvent = [&](api::Event e) -> qv::Result<api::Response> {
    events.push_back(e);
    return api::Response{200, "200 OK"};
  };
  Tracker t(ts, api);
  std::vector<double> reported;
  bool high = false;
  // Stops at the first high-rate sample; the five buckets only bound the loop if none comes.
  for (int sec = 0; sec < 5 * 90 && !high; ++sec, ++now) {
    for (int i = 0; i < 12; ++i) t.Status(kDigestSent);
    Sample s = t.Tick(At(now));
    reported.push_back(s.Points.at("agents.qv_docdb_query.digests.avg_tput").Value);
    high = s.Points.contains("agents.qv_docdb_query.digests.high_rate");
    if (high) {
      EXPECT_EQ(reported.back(), 12);
    }
  }
  EXPECT_TRUE(high);
  // Bucket 2 to 4 report 9 (threshold - 1); the high rate shows in the fifth bucket.
  EXPECT_EQ(reported[100], 9);
  // Buckets last 90 s, so seconds 0 to 359 fill four of them, and second 360, the first of the
  // fifth, is the 361st report. There the true rate of 12 replaces the capped 9.
  EXPECT_EQ(reported.size(), 4u * 90 + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "High Distinct Query Rate");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Metric, "agents.qv_docdb_query.digests.avg_tput");
  EXPECT_NE(events[0].Message.find("~12.0 new queries / sec"), std::string::npos);
  // The detector starts over after the level was raised.
  EXPECT_EQ(t.Detector().IterationsOverThreshold(), 0);
}

// The detector starts at second 1000 and needs two whole buckets of 90 s: 179 s are too few, 180 s
// are enough.
TEST(RateDetector, PrimedAfterTwoBucketsUnlessOverThreshold) {
  RateDetector d(10, 1000);
  EXPECT_FALSE(d.Primed(1000 + 179));
  EXPECT_TRUE(d.Primed(1000 + 180));
  EXPECT_EQ(d.ReportedRate(), 0);
}

// The code is queued and the channel closed before the call, so the task runs on this thread and
// returns by itself. No tick is ever sent; the one sample comes from the end of the input, and a
// dry run leaves even that out.
TEST(TrackSamplesDigests, CodesAfterTheLastTickGoOutWhenTheInputEnds) {
  for (bool dryRun : {false, true}) {
    StatusChan status(10);
    Chan<TickTime> ticks(1);
    Chan<Sample> out(10);
    status.send(StatusCount{kDigestSent, 1});
    status.close();
    TrackingSettings ts;
    ts.DryRun = dryRun;
    TrackSamplesDigests({}, status, ticks, out, ts);
    Sample s;
    if (dryRun) {
      EXPECT_EQ(out.tryRecv(s), RecvStatus::Empty);
      continue;
    }
    ASSERT_EQ(out.tryRecv(s), RecvStatus::Ok);
    EXPECT_EQ(s.Points.at("agents.qv_docdb_query.digests_sent.tput").Value, 1);
  }
}

// 50 000 distinct digests, about 110 per second, through the sampling task's digest
// registration into the tracking task: the rate metric follows, and the high-rate
// condition shows once three finished buckets were over the threshold.
TEST(TrackSamplesDigests, FiftyThousandDistinctDigestsRaiseTheHighRate) {
  DigestQueue digests(500, 60000, 0,
                      [](const std::vector<api::Query>&) -> qv::Result<api::Response> {
                        return api::Response{200, "200 OK"};
                      });
  StatusChan status(1000);
  SampleStatsSettings ss;
  // Without a samples channel only digest registration runs, so each event with a new id yields a
  // digest code.
  Sampler sampler(ss, &digests, nullptr, &status);
  int64_t now = 90LL * 19000000;
  TrackingSettings ts;
  ts.Now = [&] { return now; };
  Tracker tracker(ts, {});
  SampleEvent e;
  bool high = false;
  double lastRate = 0;
  for (int i = 0; i < 50000; ++i) {
    e.id = 1000 + static_cast<uint64_t>(i);
    e.digest = "c" + std::to_string(i) + ".find()";
    sampler.Process(e);
    StatusCount c;
    while (status.tryRecv(c) == RecvStatus::Ok) tracker.Statuses({c});
    // 110 events make one second of test time. 50000 events give 454 ticks, which is five full
    // buckets and a few seconds of the sixth.
    if (i % 110 == 109) {
      Sample s = tracker.Tick(At(now));
      lastRate = s.Points.at("agents.qv_docdb_query.digests.avg_tput").Value;
      high = high || s.Points.contains("agents.qv_docdb_query.digests.high_rate");
      ++now;
      // The sender empties the queue once a second.
      std::thread([&] {
        // One tick followed by the close lets RunSender do one round and return. The join then
        // ensures that the queue is not used from two threads at once.
        Chan<TickTime> one(1);
        one.send(TickTime{});
        one.close();
        digests.RunSender(one);
      }).join();
    }
  }
  EXPECT_TRUE(high);
  EXPECT_NEAR(lastRate, 110, 1);
  // Includes the 60 events after the last tick, since the counters are read directly and not from
  // a Sample. None was discarded because the queue was emptied in time.
  EXPECT_EQ(tracker.Counters()[kDigestSent], 50000u);
  EXPECT_EQ(tracker.Counters()[kDigestDiscarded], 0u);
}

}  // namespace
}  // namespace qv::sampling
