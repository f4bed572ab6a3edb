/*
 * Tests the two paths that query tags take. TagProcessor filters tag records by name, uses a
 * sketch to suppress repeats, collects new ones in a batch and sends it in the background once an
 * interval has passed. TagRateDetector and TagRateGate watch how fast new name and value pairs
 * appear and switch tag metrics off when there are too many, through a flag shared with the
 * metrics task. Clocks and random draws are set by the tests, and API calls are replaced by
 * lambdas that record what they get.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/query_metrics.h"
#include "sample_event.h"
#include "sampling/crc64.h"
#include "sampling/process_tags.h"
#include "sampling/tag_gate.h"
#include "sampling/tag_rate.h"

namespace qv::sampling {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Records what is reported, apart from what is sent, so that a dry run can be told from a real
// one.
struct Captured : ResultReporter {
  std::vector<std::vector<api::Query>> batches;
  void Report(const std::vector<api::Query>& q) override { batches.push_back(q); }
};

// The lambdas capture this, so the rig must outlive the processor. Sends run in the background and
// append to sent, so tests read it only after the processor is destroyed or the task has returned.
struct TagRig {
  Clock::time_point now = testing::At(1700000000);
  std::vector<std::vector<api::Query>> sent;
  Captured reporter;
  ApiSinks api() {
    ApiSinks a;
    a.BulkCreate = [this](const std::vector<api::Query>& q) -> qv::Result<api::Response> {
      sent.push_back(q);
      return api::Response{200, "200 OK"};
    };
    return a;
  }
  ProcessTagsSettings settings() {
    ProcessTagsSettings s;
    s.MaxTagSlots = 10000;
    s.HostID = 3;
    s.Now = [this] { return now; };
    // A fixed draw makes the values derived from it, such as the next batch limit, repeatable.
    s.Uniform = [] { return 0.5; };
    return s;
  }
};

// A filled allow list admits only its own names. A deny list refuses its names and lets the others
// through.
TEST(TagLists, AllowListWinsOverDenyList) {
  TagLists onlyDb{{"db"}, {}};
  EXPECT_TRUE(onlyDb.Admits("db"));
  EXPECT_FALSE(onlyDb.Admits("user"));
  TagLists denyApp{{}, {"app"}};
  EXPECT_FALSE(denyApp.Admits("app"));
  EXPECT_TRUE(denyApp.Admits("user"));
}

TEST(TagProcessor, RepeatsSuppressedAndBatchSentAfterTheInterval) {
  TagRig rig;
  auto settings = rig.settings();
  settings.Lists.Allow = {"db", "app"};
  {
    TagProcessor p(settings, rig.api(), &rig.reporter);
    p.Add({7, "db", "shop"});
    p.Add({7, "db", "shop"});  // definitely seen
    p.Add({7, "app", "web"});
    p.Add({7, "user", "bob"});  // not admitted
    p.Add({7, "user", "bob"});  // nor when it comes back
    p.Add({8, "db", "crm"});
    p.Add({0, "db", "x"});  // kept in the batch, never sent
    Sample s = p.Tick(rig.now);
    EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.sketch.definitely_seen.tput").Value, 1);
    // Counts db=shop and app=web for 7, db=crm for 8 and the record with id 0. The user records
    // are refused before they reach the sketch, so they appear in neither count, even when
    // repeated.
    EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.sketch.never_seen.tput").Value, 4);
    EXPECT_EQ(s.Host, 3u);
    EXPECT_TRUE(rig.reporter.batches.empty());  // not due yet
    rig.now += 61s;
    s = p.Tick(rig.now);
    EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.new.tput").Value, 4);
    // Sketch counts cover the time since the last tick, and a count of zero is left out of the
    // sample.
    EXPECT_FALSE(s.Points.contains("agents.qv_docdb_query.querytag.sketch.never_seen.tput"));
    // The first batch is limited to 300 entries, as the limit test below shows; after a send the
    // limit has moved to 345.
    EXPECT_EQ(p.BatchLimit(), 345u);
  }  // waits for the send
  ASSERT_EQ(rig.sent.size(), 1u);
  // The four new records become two queries: the tags of digest 7 are merged into one, and the
  // record with id 0 is held back.
  ASSERT_EQ(rig.sent[0].size(), 2u);
  EXPECT_EQ(rig.sent[0][0].Id, 7u);
  EXPECT_EQ(rig.sent[0][0].Tags.at("db"), std::vector<std::string>{"shop"});
  EXPECT_EQ(rig.sent[0][0].Tags.at("app"), std::vector<std::string>{"web"});
  EXPECT_EQ(rig.sent[0][1].Id, 8u);
}

// A record differing from an earlier one in any field is new to the sketch, however the
// records before it went; a repeat is seen, also after other records came between.
TEST(TagProcessor, EveryFieldOfARecordMakesItsKey) {
  TagRig rig;
  TagProcessor p(rig.settings(), rig.api(), &rig.reporter);
  const pipeline::QueryTag base{7, "db", "shop"};
  // Each entry differs from base in one field, some by a single character or only in length, so a
  // key built from part of a record would take one of them for a repeat.
  const std::vector<pipeline::QueryTag> others = {
      {8, "db", "shop"},
      {7, "dc", "shop"},
      {7, "db", "shoq"},
      {7, "db", "shop "},
      {7, "origin", "shop"},
      {7, "db", std::string(300, 's')},
      {7, "db", std::string(600, 's')}};  // too long to be remembered as a recent record
  p.Add(base);
  for (const auto& t : others) {
    p.Add(t);
    // Adding base after each other record checks that it is recognized when it is not the record
    // just before.
    p.Add(base);
  }
  for (const auto& t : others) p.Add(t);
  Sample s = p.Tick(rig.now);
  // Base and the seven others are new once, which gives 8. Base then repeats seven times and so
  // does each other record once, which gives 14.
  EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.sketch.never_seen.tput").Value,
            1 + others.size());
  EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.sketch.definitely_seen.tput").Value,
            2 * others.size());
}

// The clock stands still and no tick arrives, so the batch is never due. It goes out because the
// tag channel is closed, and ProcessTags returns only after that send.
TEST(ProcessTags, PendingBatchSentWhenTheTaskEnds) {
  TagRig rig;
  pipeline::QueryTagChan tags(16);
  Chan<TickTime> ticks(1);
  tags.send({4, "app", "web"});
  tags.close();
  ProcessTags(tags, ticks, rig.api(), &rig.reporter, nullptr, rig.settings());
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0][0].Id, 4u);
}

TEST(TagProcessor, BatchLimitDiscardsTheRest) {
  TagRig rig;
  TagProcessor p(rig.settings(), rig.api(), &rig.reporter);
  // The ids differ, so none is suppressed as a repeat: 300 fill the batch and 100 are discarded.
  for (uint64_t id = 1; id <= 400; ++id) p.Add({id, "app", "web"});
  EXPECT_EQ(p.Pending(), 300u);
  Sample s = p.Tick(rig.now);
  EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.discarded.tput").Value, 100);
}

// The batch is built and handed to the reporter once it is due, but BulkCreate is not called, not
// even when the processor is destroyed.
TEST(TagProcessor, DryRunBuildsAndReportsButNeverSends) {
  TagRig rig;
  auto settings = rig.settings();
  settings.DryRun = true;
  {
    TagProcessor p(settings, rig.api(), &rig.reporter);
    p.Add({5, "app", "web"});
    rig.now += 61s;
    p.Tick(rig.now);
  }
  EXPECT_EQ(rig.reporter.batches.size(), 1u);
  EXPECT_TRUE(rig.sent.empty());
}

TEST(TagProcessor, DueBatchWaitsForTheSendInFlight) {
  TagRig rig;
  Chan<int> release(1);
  ApiSinks slow;
  slow.BulkCreate = [&](const std::vector<api::Query>&) -> qv::Result<api::Response> {
    // Holds the background send until the test releases it, so the second batch falls due while
    // the first is still in flight.
    release.recv();
    return api::Response{204, "204 No Content"};
  };
  TagProcessor p(rig.settings(), slow, &rig.reporter);
  p.Add({1, "app", "a"});
  rig.now += 61s;
  p.Tick(rig.now);
  p.Add({2, "app", "b"});
  rig.now += 120s;
  Sample s = p.Tick(rig.now);
  EXPECT_EQ(s.Points.at("agents.qv_docdb_query.querytag.send_wait.tput").Value, 1);
  // The batch is kept for a later tick, not dropped and not sent alongside the first.
  EXPECT_EQ(p.Pending(), 1u);
  // Has to come before the end of the test, since the processor's destructor waits for the send
  // and would otherwise block forever.
  release.send(1);
}

TEST(TagRateDetector, CountsNewPairsAndPairsUnseenForAMinute) {
  TagRateDetector d(100, 60, 10, 1000);
  d.AddTag("app", "web", Ts{90 * 100});
  d.AddTag("app", "web", Ts{90 * 100 + 30});  // seen 30 s ago: not counted
  d.AddTag("app", "api", Ts{90 * 100 + 30});
  // The repeat at second 30 renewed the stamp although it was not counted. Measured from the first
  // sighting, 89 s would have passed and the pair would count here.
  d.AddTag("app", "web", Ts{90 * 100 + 89});  // seen 59 s ago: not counted
  d.AddTag("app", "web", Ts{90 * 101 + 60});  // 61 s: counted, in the next bucket
  // The first bucket held 2 new pairs over 2 distinct seconds.
  EXPECT_DOUBLE_EQ(d.Rate().PreviousAvgRate(), 1.0);
  // The key is the CRC of the name and value joined by an equals sign.
  EXPECT_EQ(TagPairKey("a", "b"), Crc64("a=b"));
  EXPECT_NE(TagPairKey("a", "b"), TagPairKey("a", "c"));
}

// Makes perName empty families for each name, with values v0, v1 and so on: 50 for "app" gives
// app=v0 to app=v49.
pipeline::TagFamilies families(int perName, const std::vector<std::string>& names) {
  pipeline::TagFamilies t;
  for (const auto& n : names)
    for (int i = 0; i < perName; ++i) t[Tag{n, fmt::format("v{}", i)}];
  return t;
}

// The flag is a shared atomic because the gate sets it and the metrics task reads it. The lambdas
// capture this, so the rig must outlive the gate.
struct GateRig {
  std::shared_ptr<std::atomic<bool>> disabled = std::make_shared<std::atomic<bool>>(false);
  std::vector<api::Event> events;
  int64_t now = 1700000000;
  TagGateSettings settings() {
    TagGateSettings s;
    s.HostID = 9;
    s.DisableTagging = disabled;
    s.Now = [this] { return now; };
    s.CreateEvent = [this](api::Event e) -> qv::Result<api::Response> {
      events.push_back(e);
      return api::Response{200, "200 OK"};
    };
    return s;
  }
};

// All 50 families share one name, which would make it an obvious culprit, but so few do not
// justify action. The call returns false, counts a misfire and sends no event.
TEST(TagRateGate, FewFamiliesAreAMisfire) {
  GateRig rig;
  TagRateGate g(rig.settings());
  EXPECT_FALSE(g.HandleHighTagRate(families(50, {"app"})));
  EXPECT_EQ(g.Misfires(), 1);
  EXPECT_FALSE(rig.disabled->load());
  EXPECT_TRUE(rig.events.empty());
}

TEST(TagRateGate, CulpritDisablesTaggingWithInfoThenWarnEvent) {
  GateRig rig;
  TagRateGate g(rig.settings());
  auto tags = families(300, {"txn"});
  for (auto& [t, f] : families(5, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                   "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"}))
    tags[t];
  ASSERT_EQ(tags.size(), 400u);
  EXPECT_TRUE(g.HandleHighTagRate(tags));
  EXPECT_TRUE(rig.disabled->load());
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0].Level, "info");
  EXPECT_EQ(rig.events[0].Type, "High Distinct Tag Rate");
  EXPECT_EQ(rig.events[0].Message,
            "High distinct tag rate detected for \"txn\". Tag metrics disabled for that "
            "particular tag.");
  EXPECT_EQ(rig.events[0].Metric, "agents.qv_docdb_query.tags.avg_tput");
  EXPECT_EQ(rig.events[1].Level, "warn");
  EXPECT_EQ(rig.events[0].Host, 9u);
}

// 200 names with one value each leave no name that stands out, so there is nobody to name in an
// info event and only the warning is sent.
TEST(TagRateGate, NoCulpritMeansTooManyNames) {
  GateRig rig;
  TagRateGate g(rig.settings());
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back(fmt::format("n{}", i));
  EXPECT_TRUE(g.HandleHighTagRate(families(1, names)));
  EXPECT_TRUE(rig.disabled->load());
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].Level, "warn");
}

TEST(TagRateGate, OwnBlockerKeepsTaggingOn) {
  GateRig rig;
  auto s = rig.settings();
  std::vector<std::string> blocked;
  // With a blocker the gate hands over the culprit's name and leaves the shared flag alone, so the
  // other tags keep their metrics. That is why one event is sent here and not two.
  s.Blocker = [&](const std::string& n) { blocked.push_back(n); };
  TagRateGate g(s);
  EXPECT_TRUE(g.HandleHighTagRate(families(300, {"txn"})));
  EXPECT_EQ(blocked, std::vector<std::string>{"txn"});
  EXPECT_FALSE(rig.disabled->load());
  EXPECT_EQ(rig.events.size(), 1u);
}

// Emit adds the gauges to the sample and returns whether tag families may go out. Before the
// detector is primed, 3 families pass and 10 do not; 180 s later, after two buckets of 90 s, 10
// pass as well.
TEST(TagRateGate, EmitsGaugesAndFamiliesOnlyWhileFewOrPrimed) {
  GateRig rig;
  TagRateGate g(rig.settings());
  pipeline::familyStats totals;
  totals.Count = 3;
  Sample s;
  EXPECT_TRUE(g.Emit({}, totals, s));  // not primed, but fewer than 10
  EXPECT_EQ(s.Points.at("agents.qv_docdb_query.tags.per_tag_totals").Value, 3);
  EXPECT_TRUE(s.Points.contains("agents.qv_docdb_query.tags.avg_tput"));
  EXPECT_FALSE(s.Points.contains("agents.qv_docdb_query.tags.primed"));
  totals.Count = 10;
  EXPECT_FALSE(g.Emit({}, totals, s));
  rig.now += 180;
  // A fresh sample, so that points left from the earlier calls cannot satisfy the check.
  Sample p;
  EXPECT_TRUE(g.Emit({}, totals, p));
  EXPECT_EQ(p.Points.at("agents.qv_docdb_query.tags.primed").Value, 1);
}

// The metrics task with the gate: a stream of ever-new tag values drives the detector
// high, the handling switches tag metrics off, and no tag family goes out afterwards.
TEST(TagRateGate, MetricsTaskStopsTagFamiliesAtAHighRate) {
  GateRig rig;
  rig.now = 90 * 20000000LL;
  pipeline::MetricsSettings ms;
  // Metrics task and gate share this flag: what the gate sets in Tick stops the tag families in
  // the task.
  ms.DisableTagging = rig.disabled;
  ms.DisableDBMetrics = ms.DisableUserMetrics = ms.DisableCallerMetrics = true;
  ms.NewTagGate = NewTagRateGate(rig.settings());
  pipeline::QueryMetrics m(ms, nullptr);
  testing::SampleEvent e;
  bool sawHigh = false;
  int n = 0;
  for (int sec = 0; sec < 6 * 90 && !rig.disabled->load(); ++sec, ++rig.now) {
    const TickTime t = Clock::time_point(std::chrono::seconds(rig.now));
    for (int i = 0; i < 20; ++i) {
      // Each event carries a value not used before, so the detector sees 20 new pairs a second.
      e.tags = {{"txn", fmt::format("t{}", n++)}};
      m.AddEvent(e);
    }
    auto s = m.Tick(t);  // also the second the next events are counted in
    if (s && s->Points.contains("agents.qv_docdb_query.tags.high_rate")) sawHigh = true;
  }
  EXPECT_TRUE(sawHigh);
  EXPECT_TRUE(rig.disabled->load());
  EXPECT_EQ(rig.events.size(), 2u);
  // This event is tagged too, so without the flag it would bring a tagged metric into the next
  // sample.
  m.AddEvent(e);
  auto s = m.Tick(Clock::time_point(std::chrono::seconds(rig.now + 1)));
  ASSERT_TRUE(s);
  for (const auto& [name, p] : s->Points) EXPECT_EQ(name.find("tagged"), std::string::npos) << name;
}

}  // namespace
}  // namespace qv::sampling
