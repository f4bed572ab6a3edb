/*
 * Feeds hand-built query events to QueryMetrics and checks the metric points and tag records that
 * come out. The single-threaded tests use a fixture that steps a fake monotonic clock, adds
 * events, takes a sample per tick and drains the tag queue. The tests with Concurrency in their
 * names run SampleMetrics on a thread of its own and drive it through channels, so there the order
 * of sends, receives and closes decides what each sample holds. Points are looked up by full
 * metric name, which makes the exact spelling of names part of what is tested.
 */
#include "pipeline/query_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_event.h"
#include "output/aggregator_sender.h"
#include "platform/liveness.h"

namespace qv::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::FakeEvent;

// Wall-clock stamp for samples, on a whole second. It is separate from the fixture's steady clock,
// which only spaces the events.
const TickTime kTick = std::chrono::system_clock::from_time_t(1700000000);
// Name prefix of the query family for a default FakeEvent: the action letter q, then id 0x1234 as
// 16 hex digits. Tests append the metric suffix.
constexpr const char* kQ = "host.queries.q.0000000000001234";

// The metrics state with a clock the test moves: each event arrives 1 ms after the
// previous one unless the test says otherwise.
class Metrics {
 public:
  // A capacity of 0 leaves the tag queue null, so the metrics run without one. The clock lambda
  // captures this, so a Metrics object must stay where it was built.
  explicit Metrics(MetricsSettings s = {}, std::size_t tagQueueCapacity = 0) {
    if (tagQueueCapacity) tags = std::make_unique<QueryTagChan>(tagQueueCapacity);
    s.Now = [this] { return now; };
    // A flag passed in by the test wins. Otherwise the fixture's own flag is shared with the
    // metrics, so a test can flip it after construction.
    if (!s.DisableTagging) s.DisableTagging = disableTagging;
    m = std::make_unique<QueryMetrics>(std::move(s), tags.get());
  }
  // The clock moves before the event is added, so with the default step the first event arrives at
  // 1 ms, not at 0.
  void Add(const FakeEvent& e, std::chrono::nanoseconds after = 1ms) {
    now += after;
    m->AddEvent(e);
  }
  // The sample of the next tick; an empty sample when the tick sends nothing.
  Sample Tick() {
    // Each call passes the same stamp, so repeated ticks do not advance the wall clock. An unsent
    // sample and an empty one look alike here; tests that must tell them apart call m->Tick
    // directly.
    auto s = m->Tick(kTick);
    return s ? std::move(*s) : Sample{};
  }
  // Empties the queue without waiting, so a second call returns only records sent since the first.
  // Without a queue the result is empty.
  std::vector<QueryTag> SentTags() {
    std::vector<QueryTag> out;
    QueryTag t;
    while (tags && tags->tryRecv(t) == RecvStatus::Ok) out.push_back(t);
    return out;
  }

  // The order of these members matters: m holds a plain pointer to the queue, and being declared
  // last it is destroyed first, while the queue still exists.
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<std::atomic<bool>> disableTagging = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<QueryTagChan> tags;
  std::unique_ptr<QueryMetrics> m;
};

// Returns -1 for a point that is not in the sample, which keeps "absent" apart from a point that
// is present with value 0.
double value(const Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  return it == s.Points.end() ? -1 : it->second.Value;
}

// The bounds must be spelled as in the metric names: seven digits padded with zeros plus "us", or
// "inf" for the open end.
std::string band(const char* lower, const char* upper) {
  return std::string("host.totals.queries.latency.band_") + lower + "_" + upper + ".count";
}

TEST(QueryMetrics, OneEventCountsInEveryFamily) {
  Metrics mt({.HostID = 77});
  FakeEvent e;
  e.truncated = true;
  mt.Add(e);
  Sample s = mt.Tick();
  EXPECT_EQ(s.Host, 77u);
  EXPECT_EQ(s.Timestamp.Seconds, 1700000000u);
  for (const char* name :
       {"host.queries.q.0000000000001234.tput", "host.totals.queries.tput", "host.dbs.shop.tput",
        "host.users.app.tput", "host.callers.10_0_0_5.tput", "host.verbs.find.tput"}) {
    EXPECT_EQ(value(s, name), 1) << name;
  }
  // The default event lasts 1 ms, which is 1000 us. That is exactly the upper edge of the 500 to
  // 1000 us band, so the next check also shows that upper edges are inclusive.
  EXPECT_EQ(value(s, std::string(kQ) + ".time_us"), 1000);
  EXPECT_EQ(value(s, band("0000500us", "0001000us")), 1);
  EXPECT_EQ(s.Points.at("agents.qv_docdb_query.queries.tput").Type, kTypeTotal);
  EXPECT_EQ(value(s, "agents.qv_docdb_query.queries.tput"), 1);
  EXPECT_EQ(value(s, "host.totals.queries.digest_truncated.tput"), 1);

  // The running counters keep counting across seconds; the families restart.
  mt.Add(e);
  Sample next = mt.Tick();
  EXPECT_EQ(value(next, "agents.qv_docdb_query.queries.tput"), 2);
  EXPECT_EQ(value(next, "host.totals.queries.digest_truncated.tput"), 2);
  EXPECT_EQ(value(next, std::string(kQ) + ".tput"), 1);
}

// Only the first letter is matched, and case counts: "qq" lands in the q family while "Query" is
// dropped. A dropped event is not even counted as processed.
TEST(QueryMetrics, ActionSetComesFromTheFirstLetter) {
  struct Case {
    const char* action;
    const char* family;  // nullptr: dropped
  };
  const Case cases[] = {
      {"query", "host.queries.q.0000000000001234.tput"},
      {"fetch", "host.queries.f.0000000000001234.tput"},
      {"explain", "host.queries.e.0000000000001234.tput"},
      {"pipeline", "host.queries.p.0000000000001234.tput"},
      {"close", "host.queries.c.0000000000001234.tput"},
      {"qq", "host.queries.q.0000000000001234.tput"},
      {"update", nullptr},
      {"Query", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the counts start at zero.
    Metrics mt;
    FakeEvent e;
    e.action = c.action;
    mt.Add(e);
    EXPECT_EQ(mt.m->Processed(), c.family ? 1u : 0u) << c.action;
    Sample s = mt.Tick();
    if (c.family) {
      EXPECT_EQ(value(s, c.family), 1) << c.action;
    } else {
      // With no families and no dry run the tick sends nothing, which the fixture turns into an
      // empty sample.
      EXPECT_TRUE(s.Points.empty()) << c.action;
    }
  }
}

// A blacklisted event leaves no trace: neither the processed count nor any family changes.
TEST(QueryMetrics, BlacklistedEventsAreDroppedUncounted) {
  Metrics mt;
  FakeEvent e;
  e.blacklisted = true;
  mt.Add(e);
  EXPECT_EQ(mt.m->Processed(), 0u);
  EXPECT_EQ(mt.m->FamilyCount(), 0u);
}

// Scrubbing lowercases the name and turns the dash and the space into underscores, so "My-DB 42"
// becomes my_db_42. Digesting then replaces the number in the metric name with "?", but the tag
// keeps my_db_42. A name with nothing left after scrubbing counts under unknown_database and sends
// no tag.
TEST(QueryMetrics, DatabaseNamesAreScrubbedDigestedAndTagged) {
  struct Case {
    const char* database;
    bool digest;
    const char* family;
    const char* tag;  // nullptr: no "db" tag
  };
  const Case cases[] = {
      {"My-DB 42", true, "host.dbs.my_db_?.tput", "my_db_42"},
      {"My-DB 42", false, "host.dbs.my_db_42.tput", "my_db_42"},
      {"  orders  ", true, "host.dbs.orders.tput", "orders"},
      {"", true, "host.dbs.unknown_database.tput", nullptr},
      {"   ", true, "host.dbs.unknown_database.tput", nullptr},
      {"unknown_database", true, "host.dbs.unknown_database.tput", nullptr},
      {"\xe6\x97\xa5\xe6\x9c\xac", true, "host.dbs.unknown_database.tput", nullptr},
  };
  for (const Case& c : cases) {
    Metrics mt({.DigestMetrics = c.digest}, 16);
    FakeEvent e;
    e.database = c.database;
    // Blank user and origin send no records, so the db tag is the only one that can appear.
    e.user = "";
    e.origin = "";
    mt.Add(e);
    EXPECT_EQ(value(mt.Tick(), c.family), 1) << c.database;
    std::vector<QueryTag> tags = mt.SentTags();
    if (c.tag) {
      ASSERT_EQ(tags.size(), 1u) << c.database;
      EXPECT_EQ(tags[0], (QueryTag{0x1234, "db", c.tag}));
    } else {
      EXPECT_TRUE(tags.empty()) << c.database;
    }
  }
}

TEST(QueryMetrics, SwitchedOffFamiliesAndEmptyNamesAreSkipped) {
  Metrics mt({.DisableDBMetrics = true, .DisableUserMetrics = true, .DisableCallerMetrics = true});
  FakeEvent e;
  e.verb = "%%";  // scrubs to nothing
  mt.Add(e);
  Sample s = mt.Tick();
  // Checking by prefix catches a stray database, user, caller or verb point whatever the rest of
  // its name is.
  for (const auto& [name, sp] : s.Points) {
    EXPECT_TRUE(name.starts_with("host.queries.") || name.starts_with("host.totals.") ||
                name.starts_with("agents."))
        << name;
  }
  EXPECT_EQ(mt.m->FamilyCount(), 1u);  // only the query family
}

// The origin loses its quotes, brackets and port, and the double colon becomes one underscore,
// giving fe80_1. The unknown_user name still gets a family, but no tag record. That makes 3 + 3 +
// 2 = 8 records, with the last event's origin at index 7.
TEST(QueryMetrics, UserOriginAndVerbNames) {
  Metrics mt({}, 16);
  FakeEvent e;
  e.user = " Admin@Corp ";
  e.origin = "'[fe80::1]:5000'";
  e.verb = "FindAndModify";
  mt.Add(e);
  e.verb = "findandmodify";  // the same family, found without scrubbing
  mt.Add(e);
  e.user = "unknown_user";
  mt.Add(e);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, "host.users.admin_corp.tput"), 2);
  EXPECT_EQ(value(s, "host.users.unknown_user.tput"), 1);
  EXPECT_EQ(value(s, "host.callers.fe80_1.tput"), 3);
  EXPECT_EQ(value(s, "host.verbs.findandmodify.tput"), 3);
  std::vector<QueryTag> tags = mt.SentTags();
  // db, user, origin for the first two events; no user tag for unknown_user.
  ASSERT_EQ(tags.size(), 8u);
  EXPECT_EQ(tags[0], (QueryTag{0x1234, "db", "shop"}));
  EXPECT_EQ(tags[1], (QueryTag{0x1234, "user", "admin_corp"}));
  EXPECT_EQ(tags[2], (QueryTag{0x1234, "origin", "fe80_1"}));
  EXPECT_EQ(tags[7], (QueryTag{0x1234, "origin", "fe80_1"}));
}

// Upper band edges are inclusive: 100 us falls in the first band, 100.1 us in the second. Events
// of 1 us and 500 ns fall in no band, yet still count in throughput and in the quantile.
TEST(QueryMetrics, LatencyBandsAndTheQuantile) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* lower;
    const char* upper;  // nullptr: no band
  };
  const Case cases[] = {
      {100us, "0000000us", "0000100us"}, {100100ns, "0000100us", "0000500us"},
      {2s, "1000000us", "inf"},          {1us, nullptr, nullptr},
      {500ns, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Metrics mt;
    FakeEvent e;
    e.duration = c.duration;
    mt.Add(e);
    Sample s = mt.Tick();
    // Adding up all the bands also catches an event counted in two of them, which a look at the
    // expected band alone would miss.
    double banded = 0;
    for (const auto& [name, sp] : s.Points) {
      if (name.find(".latency.band_") != std::string::npos) banded += sp.Value;
    }
    EXPECT_EQ(banded, c.upper ? 1 : 0) << c.duration.count();
    if (c.upper) {
      EXPECT_EQ(value(s, band(c.lower, c.upper)), 1) << c.duration.count();
    }
    EXPECT_EQ(value(s, std::string(kQ) + ".tput"), 1);
    // With a single event the p99 is that event's own latency. Dividing by 1000.0 keeps the
    // fraction: 500 ns gives 0.5 us.
    EXPECT_DOUBLE_EQ(value(s, std::string(kQ) + ".p99_latency_us"), c.duration.count() / 1000.0);
  }
}

// A monitoring hello that waits seconds for a topology change keeps its wait in its own
// family but stays out of the host totals, the latency bands and the host p99.
TEST(QueryMetrics, AwaitableWaitsStayOutOfTheHostTotals) {
  Metrics mt;
  FakeEvent poll;
  poll.id = 0x5678;
  poll.verb = "hello";
  poll.awaitable = true;
  poll.duration = 5s;
  FakeEvent work;
  work.duration = 2ms;
  mt.Add(poll);
  mt.Add(work, 1s);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, "host.queries.q.0000000000005678.tput"), 1);
  EXPECT_EQ(value(s, "host.queries.q.0000000000005678.time_us"), 5000000);
  EXPECT_EQ(value(s, "host.verbs.hello.time_us"), 5000000);
  EXPECT_EQ(value(s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(value(s, "host.totals.queries.time_us"), 2000);
  // The expected value is 0, not -1, because the band points are written even when no event fell
  // into them.
  EXPECT_EQ(value(s, band("1000000us", "inf")), 0);
  EXPECT_EQ(value(s, band("0001000us", "0005000us")), 1);
  // The agent's own counter takes in both events, so it can run ahead of the host total, which is
  // 1 here.
  EXPECT_EQ(value(s, "agents.qv_docdb_query.queries.tput"), 2);
}

// Throughput counts timed events only, so an event without a usable duration leaves that point out
// altogether. Its row counts are still added.
TEST(QueryMetrics, NegativeDurationIsUntimed) {
  Metrics mt;
  FakeEvent e;
  e.duration = -1ns;
  e.sent = 2;
  mt.Add(e);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, std::string(kQ) + ".tput"), -1);
  EXPECT_EQ(value(s, std::string(kQ) + ".rows_sent.tput"), 2);
}

TEST(QueryMetrics, CursorOperationsAddRowsButNoTimingAndAreSwept) {
  Metrics mt;
  FakeEvent e;
  e.action = "fetch";
  e.cursorOp = true;
  // If this duration were timed it would fall in the 1 to 5 ms band, which is why that band is
  // checked for 0 below.
  e.duration = 3ms;
  e.sent = 100;
  e.warnings = 1;
  e.slow = true;
  e.error = "43";
  mt.Add(e);
  Sample s = mt.Tick();
  const std::string f = "host.queries.f.0000000000001234";
  EXPECT_EQ(value(s, f + ".tput"), -1);
  EXPECT_EQ(value(s, f + ".time_us"), -1);
  EXPECT_EQ(value(s, f + ".p99_latency_us"), -1);
  EXPECT_EQ(value(s, f + ".rows_sent.tput"), 100);
  EXPECT_EQ(value(s, f + ".warnings.tput"), 1);
  EXPECT_EQ(value(s, f + ".slow.tput"), 1);
  EXPECT_EQ(value(s, f + ".errors.docdb.43.tput"), 1);
  EXPECT_EQ(value(s, band("0001000us", "0005000us")), 0);
  EXPECT_EQ(value(s, "host.totals.queries.tput"), -1);

  // Nothing has been timed since the tick, and rows alone do not keep a family, so the sweep
  // removes it.
  mt.m->Sweep(kTick);
  EXPECT_EQ(mt.m->FamilyCount(), 0u);
}

// The thinning is shared by all the families: the second event has another id and yet is held back
// because the first was just sampled. Its latency is missing from the host quantile as well, so
// the host p99 stays at 6000 us rather than 9000.
TEST(QueryMetrics, QuantileStreamsAreThinnedAcrossFamilies) {
  Metrics mt;
  FakeEvent first;
  first.duration = 6ms;
  FakeEvent second = first;
  second.duration = 9ms;
  second.id = 0x99;
  mt.Add(first);
  mt.Add(second, 100us);  // within 333,333 ns of the first: counted, not sampled
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, "host.totals.queries.tput"), 2);
  EXPECT_EQ(value(s, band("0005000us", "0010000us")), 2);
  EXPECT_EQ(value(s, "host.totals.queries.p99_latency_us"), 6000);
  EXPECT_EQ(value(s, "host.queries.q.0000000000000099.tput"), 1);
  // The family has its count but no quantile point, since its only event was not sampled.
  EXPECT_EQ(value(s, "host.queries.q.0000000000000099.p99_latency_us"), -1);

  mt.Add(second, 333333ns);  // exactly the interval: sampled again
  Sample later = mt.Tick();
  EXPECT_EQ(value(later, "host.queries.q.0000000000000099.p99_latency_us"), 9000);
}

// The arguments 3 and true give a factor of 8. Five events become 5 x 8 = 40, and their time
// becomes 5 x 2000 us x 8 = 80000. The bands and the agent's own counter stay at the 5 events
// really seen, and the p99 stays at 2000 us.
TEST(QueryMetrics, SubsampleScalingScalesCountsButNotBandsOrQuantiles) {
  Metrics mt({.Multiplier = SubsampleMultiplier(3, true)});
  FakeEvent e;
  e.duration = 2ms;
  for (int i = 0; i < 5; ++i) mt.Add(e);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, std::string(kQ) + ".tput"), 40);
  EXPECT_EQ(value(s, std::string(kQ) + ".time_us"), 80000);
  EXPECT_EQ(value(s, std::string(kQ) + ".p99_latency_us"), 2000);
  EXPECT_EQ(value(s, band("0001000us", "0005000us")), 5);
  EXPECT_EQ(value(s, "agents.qv_docdb_query.queries.tput"), 5);
}

// The tag qvopts=sampleexplain marks the event as an explain request. Its throughput and row
// counts are kept, while everything that would describe the query as failing, slow or tagged is
// left out.
TEST(QueryMetrics, ExplainRequestsCountTimingButNoErrorsFlagsOrTags) {
  Metrics mt({}, 16);
  FakeEvent e;
  e.tags = {{"app", "web"}, {"qvopts", "sampleexplain"}};
  e.examined = 9;
  e.warnings = 3;
  e.slow = e.noIndex = e.badIndex = true;
  e.error = "11000";
  mt.Add(e);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, std::string(kQ) + ".tput"), 1);
  EXPECT_EQ(value(s, std::string(kQ) + ".rows_examined.tput"), 9);
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name.find(".errors"), std::string::npos) << name;
    EXPECT_EQ(name.find(".warnings"), std::string::npos) << name;
    // This one substring covers both the noIndex and the badIndex flag.
    EXPECT_EQ(name.find("index"), std::string::npos) << name;
    EXPECT_EQ(name.find(".slow"), std::string::npos) << name;
    EXPECT_EQ(name.find("tagged"), std::string::npos) << name;
  }
  EXPECT_TRUE(mt.SentTags().empty());
}

// In a run, an explained query's records are left out while those of the events before
// and after it in the same run still go, in order.
TEST(QueryMetrics, ExplainedEventInARunDropsOnlyItsOwnRecords) {
  Metrics mt({}, 64);
  FakeEvent first, explained, last;
  first.database = "one";
  explained.database = "two";
  explained.tags = {{"qvopts", "sampleexplain"}};
  last.database = "three";
  last.tags = {{"app", "web"}};
  // Wraps an event on the stack in a shared pointer whose deleter does nothing. The events must
  // outlive every copy of these pointers.
  auto own = [](const FakeEvent& e) { return std::shared_ptr<const QueryEvent>(&e, [](auto*) {}); };
  const std::vector<QueryEventPtr> run = {own(first), own(explained), own(last)};
  mt.m->AddRun(run);
  std::vector<std::string> values;
  for (const QueryTag& t : mt.SentTags()) values.push_back(t.Key + "=" + t.Value);
  // Seven records remain: three for the first event, and three plus its own app tag for the last.
  // Nothing with db=two may appear.
  EXPECT_EQ(values, (std::vector<std::string>{"db=one", "user=app", "origin=10_0_0_5", "db=three",
                                              "user=app", "origin=10_0_0_5", "app=web"}));
}

// Keys and values are scrubbed like other names, so App with "Web 1" becomes app.web_1. A tag with
// an empty key, or with a value that scrubs to nothing, gives neither a family nor a record.
TEST(QueryMetrics, CommentTagsMakeFamiliesAndRecords) {
  Metrics mt({}, 16);
  FakeEvent e;
  e.origin = "";
  e.tags = {{"App", "Web 1"}, {"", "x"}, {"team", "%%"}, {"txn", "t1"}};
  mt.Add(e);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, "host.queries.tagged.app.web_1.tput"), 1);
  EXPECT_EQ(value(s, "host.queries.tagged.txn.t1.tput"), 1);
  // Counts tagged events, not tags: one event with two usable tags gives 1.
  EXPECT_EQ(value(s, "host.totals.queries.tagged.tput"), 1);
  const std::vector<QueryTag> want = {{0x1234, "db", "shop"},
                                      {0x1234, "user", "app"},
                                      {0x1234, "app", "web_1"},
                                      {0x1234, "txn", "t1"}};
  EXPECT_EQ(mt.SentTags(), want);
}

TEST(QueryMetrics, DisabledTaggingBuildsNoTagsAndDropsKeptOnes) {
  Metrics mt({}, 16);
  FakeEvent e;
  e.tags = {{"app", "web"}};
  mt.Add(e);
  // Drains the records queued while tagging was still on, so the emptiness check further down sees
  // only what is sent after the switch.
  mt.SentTags();
  mt.disableTagging->store(true);  // switched off while running
  Sample s = mt.Tick();
  // The family was built before the switch, so its absence shows that the flag is also honoured at
  // the tick and not only when events are added.
  EXPECT_EQ(value(s, "host.queries.tagged.app.web.tput"), -1);
  EXPECT_EQ(value(s, "host.totals.queries.tagged.tput"), -1);
  mt.Add(e);
  // With tagging off, the database, user and origin records stop too, not just those from
  // comments.
  EXPECT_TRUE(mt.SentTags().empty());
  EXPECT_EQ(value(mt.Tick(), "host.queries.tagged.app.web.tput"), -1);
}

TEST(QueryMetrics, AFullTagQueueDropsRecordsWithoutWaiting) {
  Metrics mt({}, 2);
  FakeEvent e;
  e.tags = {{"app", "web"}, {"txn", "1"}};
  mt.Add(e);  // five records offered to two slots
  // The offered records are db, user, origin, app and txn. Nothing reads the queue during Add, so
  // a send that waited for room would hang here. The event itself still counts as processed.
  EXPECT_EQ(mt.SentTags().size(), 2u);
  EXPECT_EQ(mt.m->Processed(), 1u);
}

// A gate that notes each tag it is shown and refuses to let the tag families out. It borrows the
// list it writes to, so the list must outlive the gate; the test declares the list before the
// metrics for that reason.
class refusingGate : public TagFamilyGate {
 public:
  explicit refusingGate(std::vector<std::string>* seen) : seen_(seen) {}
  void AddTag(std::string_view name, std::string_view value, Ts) override {
    seen_->push_back(std::string(name) + "=" + std::string(value));
  }
  // A gate may write points of its own into the sample even when it returns false to hold back the
  // families.
  bool Emit(const TagFamilies&, const familyStats&, Sample& s) override {
    s.Set("agents.qv_docdb_query.tags.high_rate", 1, kTypeGauge);
    return false;
  }

 private:
  std::vector<std::string>* seen_;
};

TEST(QueryMetrics, TheGateDecidesWhetherTagFamiliesGoOut) {
  std::vector<std::string> seen;
  Metrics mt({.NewTagGate = [&] { return std::make_unique<refusingGate>(&seen); }});
  FakeEvent e;
  e.tags = {{"app", "web"}};
  mt.Add(e);
  // Six families: query, database, user, caller, verb and the one tag.
  EXPECT_EQ(mt.m->FamilyCount(), 6u);
  Sample s = mt.Tick();
  EXPECT_EQ(seen, std::vector<std::string>{"app=web"});
  EXPECT_EQ(value(s, "agents.qv_docdb_query.tags.high_rate"), 1);
  EXPECT_EQ(value(s, "host.queries.tagged.app.web.tput"), -1);
  EXPECT_EQ(value(s, "host.totals.queries.tagged.tput"), -1);
  // The refused tag family was dropped, not carried into the next second.
  EXPECT_EQ(mt.m->FamilyCount(), 5u);
}

TEST(QueryMetrics, IdleFamiliesKeepSamplesGoingUntilTheSweep) {
  Metrics mt;
  mt.Add(FakeEvent{});
  EXPECT_FALSE(mt.Tick().Points.empty());
  // No traffic: the families remain and still produce a sample each second.
  EXPECT_FALSE(mt.Tick().Points.empty());
  mt.m->Sweep(kTick);
  EXPECT_EQ(mt.m->FamilyCount(), 0u);
  // Without families and outside a dry run there is nothing to report, so no sample is made. This
  // calls m->Tick directly because the fixture would hide the difference.
  EXPECT_FALSE(mt.m->Tick(kTick).has_value());

  // The same names again count in families made anew (not in the ones swept away).
  mt.Add(FakeEvent{});
  Sample s = mt.Tick();
  for (const char* name : {"host.dbs.shop.tput", "host.users.app.tput",
                           "host.callers.10_0_0_5.tput", "host.verbs.find.tput"}) {
    EXPECT_EQ(value(s, name), 1) << name;
  }
}

// No event was added, yet the sample exists and its running counter and bands are present with
// value 0.
TEST(QueryMetrics, DryRunSendsASampleEveryTick) {
  Metrics mt({.DryRun = true});
  auto s = mt.m->Tick(kTick);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, "agents.qv_docdb_query.queries.tput"), 0);
  EXPECT_EQ(value(*s, band("1000000us", "inf")), 0);
}

TEST(QueryMetrics, TheSweepKeepsFamiliesTimedInTheLastSecond) {
  Metrics mt;
  FakeEvent a;
  FakeEvent b;
  b.id = 0x42;
  b.database = "other";
  mt.Add(a);
  mt.Add(b);
  // Ends the second in which both events were timed, so that neither counts as recent any more.
  mt.Tick();
  mt.Add(a);  // only a is timed in the current second
  mt.m->Sweep(kTick);
  Sample s = mt.Tick();
  EXPECT_EQ(value(s, std::string(kQ) + ".tput"), 1);
  // The two events share user, caller and verb, so seven families existed before the sweep. The
  // query and database families of b are the two that go.
  EXPECT_EQ(mt.m->FamilyCount(), 5u);  // q, db, user, caller, verb of a
}

// Names built from outside text can hold any bytes; every metric name that results
// must be one a datagram can carry.
TEST(QueryMetrics, AnyBytesInNamesGiveWireSafeMetricNames) {
  // The explicit length of 7 keeps the bytes after the embedded NUL; built from the bare literal,
  // the string would end at "a".
  const std::string weird[] = {
      "caf\xc3\xa9 \xe2\x82\xac",
      std::string("a\0b\nc\td", 7),
      "\x01\x7f\xff\x80",
      std::string(300, 'x'),
      "..//..",
      "MiXeD.Case-Name",
  };
  // Each event can offer at most five records, so six events need no more than 30 of the 64 slots
  // and none is lost to a full queue.
  Metrics mt({}, 64);
  for (const std::string& w : weird) {
    FakeEvent e;
    e.database = e.user = e.origin = e.verb = e.error = w;
    e.tags = {{w, w}, {"k", w}};
    mt.Add(e);
  }
  Sample s = mt.Tick();
  // Makes sure there are names to check; the loop below would pass on an empty sample.
  EXPECT_GT(s.Points.size(), 20u);
  for (const auto& [name, sp] : s.Points) {
    EXPECT_TRUE(aggregator::IsWireMetricName(name)) << name;
    // Two dots in a row would mean an empty segment inside the name.
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  }
  for (const QueryTag& t : mt.SentTags()) {
    EXPECT_TRUE(t.Value.empty() || aggregator::IsWireMetricName(t.Value)) << t.Value;
  }
}

// The task itself: inputs through queues, samples out, liveness and check-in marked.
TEST(QueryMetrics, ConcurrencyTaskRunsUntilTheEventQueueCloses) {
  QueryEventChan events(16);
  Chan<Sample> out(4);
  Chan<TickTime> ticks(1), minutes(1);
  // Atomic because the callback may run on the task's thread while the counter belongs to this
  // one.
  std::atomic<int> oks{0};
  MetricsSettings settings;
  settings.CheckinOk = [&] { ++oks; };
  std::thread task([&] { SampleMetrics(events, out, ticks, minutes, nullptr, settings); });

  events.send(std::make_shared<FakeEvent>());
  // The event is taken before the tick once the queue is empty again.
  while (events.size() != 0) std::this_thread::yield();
  // An empty queue shows only that the event was received, not that it was counted. The pause
  // gives the task time to add it before the tick arrives.
  std::this_thread::sleep_for(20ms);
  ticks.send(kTick);
  auto s = out.recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(value(*s, std::string(kQ) + ".tput"), 1);
  minutes.send(kTick);
  minutes.close();  // a closed minute queue does not end the task
  events.close();
  task.join();
  EXPECT_EQ(oks.load(), 1);
  EXPECT_TRUE(dbstatus::IsAlive());
}

// A capture file is often read in less than a second: its events must not be lost
// with the task when the input ends before the next tick.
TEST(QueryMetrics, ConcurrencyEventsCountedSinceTheLastTickGoOutWhenTheInputEnds) {
  QueryEventChan events(16);
  Chan<Sample> out(4);
  Chan<TickTime> ticks(1), minutes(1);
  // The events are queued and the queue is closed before the task starts, and no tick is ever
  // sent. The one sample in the output can therefore only be the final one.
  for (int i = 0; i < 3; ++i) events.send(std::make_shared<FakeEvent>());
  events.close();
  std::thread task([&] { SampleMetrics(events, out, ticks, minutes, nullptr, {}); });
  task.join();
  ASSERT_EQ(out.size(), 1u);
  auto s = out.recv();
  EXPECT_EQ(value(*s, std::string(kQ) + ".tput"), 3);
  EXPECT_EQ(value(*s, "agents.qv_docdb_query.queries.tput"), 3);
}

// The sample sent when the input ends must not take the second of the last tick's sample
// (here a tick stamped ahead of the clock): the aggregator would keep only one of them.
TEST(QueryMetrics, ConcurrencyTheFinalSampleTakesASecondOfItsOwn) {
  QueryEventChan events(16);
  Chan<Sample> out(4);
  Chan<TickTime> ticks(1), minutes(1);
  std::thread task([&] { SampleMetrics(events, out, ticks, minutes, nullptr, {}); });
  events.send(std::make_shared<FakeEvent>());
  while (events.size() != 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  // A whole second one hour ahead, so the real clock is certain to be behind the last sample when
  // the input ends. The final stamp then has to come from that sample's second plus one.
  const TickTime last =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
  ticks.send(last);
  // Waiting for the regular sample before sending the second event makes sure that this event is
  // counted after the tick and so belongs to the final sample.
  auto regular = out.recv();
  ASSERT_TRUE(regular.has_value());
  events.send(std::make_shared<FakeEvent>());
  events.close();
  task.join();
  ASSERT_EQ(out.size(), 1u);
  auto final = out.recv();
  EXPECT_EQ(regular->Timestamp, Ts::FromTime(last));
  EXPECT_EQ(final->Timestamp.Seconds, regular->Timestamp.Seconds + 1);
  EXPECT_EQ(value(*final, std::string(kQ) + ".tput"), 1);
}

// The final sample moves to the next second only when the clock is still in (or before)
// the second of the last sample.
TEST(QueryMetrics, FinalSampleMovesPastTheLastSampleSecondOnly) {
  Metrics mt;
  mt.Add(FakeEvent{});
  ASSERT_TRUE(mt.m->Tick(kTick).has_value());
  mt.Add(FakeEvent{});
  // At 300 ms past the tick the clock is still in the sampled second, so the stamp moves on by
  // one.
  auto same = mt.m->Final(kTick + 300ms);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Timestamp.Seconds, Ts::FromTime(kTick).Seconds + 1);
  mt.Add(FakeEvent{});
  // The last sample now holds second +1. At +5 s the clock is well past it, so the stamp is used
  // as it is.
  auto later = mt.m->Final(kTick + 5s);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Timestamp.Seconds, Ts::FromTime(kTick).Seconds + 5);
}

TEST(QueryMetrics, ConcurrencyDryRunOutlivesTheEventQueueUntilTheZeroTick) {
  QueryEventChan events(1);
  Chan<Sample> out(4);
  Chan<TickTime> ticks(1), minutes(1);
  // Closed before the task starts: outside a dry run this would end the task, here it must go on
  // answering ticks.
  events.close();
  std::thread task([&] {
    SampleMetrics(events, out, ticks, minutes, nullptr, MetricsSettings{.DryRun = true});
  });
  ticks.send(kTick);
  ASSERT_TRUE(out.recv().has_value());
  // A zero time is the signal to stop. It still produces a sample, stamped with second 0, before
  // the task ends.
  ticks.send(TickTime{});
  auto last = out.recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Timestamp.Seconds, 0u);
  task.join();
}

TEST(QueryMetrics, ConcurrencyTaskEndsWhenTicksClose) {
  QueryEventChan events(1);
  Chan<Sample> out(1);
  Chan<TickTime> ticks(1), minutes(1);
  std::thread task([&] { SampleMetrics(events, out, ticks, minutes, nullptr, {}); });
  // The event queue stays open, so the closed tick channel alone must end the task. Nothing was
  // counted, and no final sample is sent.
  ticks.close();
  task.join();
  EXPECT_EQ(out.size(), 0u);
}

}  // namespace
}  // namespace qv::pipeline
