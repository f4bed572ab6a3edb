/*
 * Feeds made-up query events to Aggregation and checks the Report that Build returns: totals,
 * group keys, row figures, ordering, percentiles and time series. Most tests share kEvents through
 * fill, which groups the same six events in a chosen way with a slow threshold of one second; the
 * others generate their own load. Expected figures are worked out by hand from the event table, so
 * a change to kEvents has to be carried through the summary, key, row and sort tests.
 */
#include "report/aggregation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "mongo/op_event.h"

namespace qv::report {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed instant keeps results independent of the time of the run. Event times are offsets from
// it.
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The order of the members matters, because events are written as positional initialisers. The
// last two may be left out, which gives an ordinary query at the start time.
struct Ev {
  std::uint64_t id;
  std::string db, coll, user, origin, error;
  std::chrono::nanoseconds duration;
  std::chrono::nanoseconds at = 0ns;
  bool awaitable = false;
};

std::shared_ptr<mongo::MongoQueryEvent> make(const Ev& e) {
  auto m = std::make_shared<mongo::MongoQueryEvent>();
  m->query = e.id;
  m->digest = "digest " + std::to_string(e.id);
  m->database = e.db;
  m->collection = e.coll;
  m->user = e.user;
  m->origin = e.origin;
  m->errors = e.error;
  m->duration = e.duration;
  // The system clock may tick more coarsely than a nanosecond, so the offset needs an explicit
  // cast.
  m->timestamp = kStart + std::chrono::duration_cast<Clock::duration>(e.at);
  m->awaitable = e.awaitable;
  return m;
}

// Three digests, two databases and two users. Three events carry an error code, and with the one
// second threshold only the 2 s query is slow.
const std::vector<Ev> kEvents = {
    {1, "shop", "users", "bob", "10.0.0.1:5000", "", 3ms},
    {1, "shop", "users", "bob", "10.0.0.1:5001", "11000", 5ms},
    {1, "shop", "users", "ann", "10.0.0.2:6000", "11000", 2s},
    {2, "shop", "", "ann", "[::1]:7000", "59", 10ms},
    {2, "shop", "", "ann", "[::1]:7001", "", 4s, 0ns, true},  // a long poll is never slow
    {3, "admin", "", "bob", "10.0.0.1:5000", "", 1ms},
};

Aggregation fill(GroupBy g) {
  Aggregation a(g, 1s);
  for (const auto& e : kEvents) a.Add(*make(e));
  return a;
}

// Points into the report's own rows, so the report must outlive the result. An unknown key gives
// null, which callers assert against before reading.
const Row* find(const Report& r, std::string_view key) {
  for (const auto& row : r.Rows)
    if (row.Key == key) return &row;
  return nullptr;
}

TEST(Aggregation, SummaryCountsEveryQueryOnceWhateverTheGrouping) {
  for (GroupBy g : {GroupBy::Digest, GroupBy::Namespace, GroupBy::User, GroupBy::Client}) {
    Aggregation a = fill(g);
    // Six queries over the two second window make 3.0 per second. The 40 packets and 5 connections
    // are given by the caller and come back unchanged in the totals.
    Report r = a.Build({kStart, kStart + 2s, 40, 5}, SortKey::Total, 0);
    const Summary& s = r.Totals;
    EXPECT_EQ(s.Queries, 6u);
    EXPECT_EQ(s.Errors, 3u);
    EXPECT_EQ(s.Slow, 1u);
    EXPECT_EQ(s.Digests, 3u);
    EXPECT_EQ(s.Databases, 2u);
    EXPECT_EQ(s.Users, 2u);
    EXPECT_EQ(s.Packets, 40u);
    EXPECT_EQ(s.Connections, 5u);
    EXPECT_DOUBLE_EQ(s.QueriesPerSecond, 3.0);
    EXPECT_EQ(s.TotalTime, 3ms + 5ms + 2s + 10ms + 4s + 1ms);
    // The row counts must add up to the total, which catches a query that falls into no group or
    // into two.
    std::uint64_t count = 0;
    for (const auto& row : r.Rows) count += row.Count;
    EXPECT_EQ(count, 6u) << GroupByName(g);
  }
}

TEST(Aggregation, GroupKeys) {
  struct Case {
    GroupBy g;
    std::vector<std::pair<std::string, std::uint64_t>> counts;
  };
  const std::vector<Case> cases = {
      {GroupBy::Digest,
       {{"0000000000000001", 3}, {"0000000000000002", 2}, {"0000000000000003", 1}}},
      {GroupBy::Namespace, {{"shop.users", 3}, {"shop", 2}, {"admin", 1}}},
      {GroupBy::User, {{"bob", 3}, {"ann", 3}}},
      {GroupBy::Client, {{"10.0.0.1", 3}, {"10.0.0.2", 1}, {"[::1]", 2}}},
  };
  for (const auto& c : cases) {
    Aggregation a = fill(c.g);
    Report r = a.Build({}, SortKey::Count, 0);
    EXPECT_EQ(r.GroupCount, c.counts.size()) << GroupByName(c.g);
    for (const auto& [key, count] : c.counts) {
      const Row* row = find(r, key);
      ASSERT_NE(row, nullptr) << key;
      EXPECT_EQ(row->Count, count) << key;
    }
  }
}

TEST(Aggregation, RowFigures) {
  Aggregation a = fill(GroupBy::Digest);
  Report r = a.Build({}, SortKey::Total, 0);
  const Row* row = find(r, "0000000000000001");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Example, "digest 1");
  // 3 ms + 5 ms + 2000 ms. The mean below is an integer division in nanoseconds, so it drops the
  // remainder: 669333333 ns.
  EXPECT_EQ(row->Total, 2008ms);
  EXPECT_EQ(row->Mean, std::chrono::nanoseconds(2008ms) / 3);
  EXPECT_EQ(row->Max, 2s);
  // Below 500 values the stream answers from its sorted buffer: of three, the first.
  EXPECT_EQ(row->P50, 3ms);
  EXPECT_EQ(row->Errors, 2u);
  ASSERT_EQ(row->TopErrors.size(), 1u);
  EXPECT_EQ(row->TopErrors[0].Code, "11000");
  EXPECT_EQ(row->TopErrors[0].Count, 2u);
  EXPECT_EQ(row->Slow, 1u);
  EXPECT_DOUBLE_EQ(row->CountShare, 0.5);
  // The divisor is the time of all six queries: 3 + 5 + 2000 + 10 + 4000 + 1 = 6019 ms, with the
  // long poll included although it is never slow.
  EXPECT_NEAR(row->TimeShare, 2008.0 / 6019.0, 1e-12);
  std::uint64_t inHistogram = 0;
  for (auto c : row->Latency) inHistogram += c;
  EXPECT_EQ(inHistogram, 3u);
  EXPECT_EQ(row->Latency[HistogramBucket(3ms)], 2u);  // 3 ms and 5 ms: up to 5 ms
}

TEST(Aggregation, SortKeysAndTop) {
  struct Case {
    SortKey sort;
    std::size_t top;
    std::vector<std::string> keys;
  };
  // Digest 1: 3 queries, 2008 ms, 2 errors; 2: 2 queries, 4010 ms, 1 error; 3: 1, 1 ms.
  const std::vector<Case> cases = {
      {SortKey::Total, 0, {"0000000000000002", "0000000000000001", "0000000000000003"}},
      {SortKey::Count, 0, {"0000000000000001", "0000000000000002", "0000000000000003"}},
      {SortKey::Errors, 2, {"0000000000000001", "0000000000000002"}},
      {SortKey::P99, 1, {"0000000000000002"}},
  };
  for (const auto& c : cases) {
    Aggregation a = fill(GroupBy::Digest);
    Report r = a.Build({}, c.sort, c.top);
    std::vector<std::string> keys;
    for (const auto& row : r.Rows) keys.push_back(row.Key);
    EXPECT_EQ(keys, c.keys) << SortKeyName(c.sort);
    // The group count is taken before the cut, so it stays 3 even where only one or two rows are
    // kept. A top of 0 keeps all rows.
    EXPECT_EQ(r.GroupCount, 3u);
  }
}

// All three users have one query each, and they arrive out of order, so neither the count nor the
// order of arrival can produce the expected result.
TEST(Aggregation, EqualMeasuresAreOrderedByKey) {
  Aggregation a(GroupBy::User, 1s);
  for (const char* u : {"zed", "amy", "kim"}) a.Add(*make({1, "d", "", u, "h:1", "", 1ms}));
  Report r = a.Build({}, SortKey::Count, 0);
  ASSERT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(r.Rows[0].Key, "amy");
  EXPECT_EQ(r.Rows[2].Key, "zed");
}

// Codes are named by order of arrival, not by frequency. The most common one, c11 with 12 errors,
// arrives last and ends up in "other", while c7 with 8 and c6 with 7 follow it in the ranking.
TEST(Aggregation, ManyErrorCodesKeepTheTopThreeAndCountTheRest) {
  Aggregation a(GroupBy::Digest, 1s);
  // Code "c<i>" appears i+1 times, twelve codes: more than a group names one by one.
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k <= i; ++k)
      a.Add(*make({7, "d", "", "u", "h:1", "c" + std::to_string(i), 1ms}));
  Report r = a.Build({}, SortKey::Total, 0);
  ASSERT_EQ(r.Rows.size(), 1u);
  // 1 + 2 + ... + 12 = 78: codes beyond the named ones still count as errors.
  EXPECT_EQ(r.Rows[0].Errors, 78u);
  ASSERT_EQ(r.Rows[0].TopErrors.size(), 3u);
  // The first eight codes (c0..c7) are named; c8..c11 (9+10+11+12 = 42) count as other.
  EXPECT_EQ(r.Rows[0].TopErrors[0].Code, "other");
  EXPECT_EQ(r.Rows[0].TopErrors[0].Count, 42u);
  EXPECT_EQ(r.Rows[0].TopErrors[1].Code, "c7");
  EXPECT_EQ(r.Rows[0].TopErrors[2].Code, "c6");
}

// The estimator's answer for quantile q lies within 3.5% of the count from the rank of the
// exact one (a loose bound of the stream: the agent's own epsilon of 1% stays within it),
// and never above the slowest query.
TEST(Aggregation, PercentilesStayWithinTheirRankBound) {
  // 499 and 501 sit on either side of the 500 values up to which the stream answers from its
  // sorted buffer; the large sizes exercise the compressed form.
  for (std::size_t n : {7u, 499u, 501u, 20000u, 200000u}) {
    Aggregation a(GroupBy::Digest, 1s);
    // Seeding with the size makes each case repeatable, so a failure can be run again with the
    // same values.
    std::mt19937_64 rng(n);
    std::lognormal_distribution<double> dist(13.0, 1.2);  // around 0.5 ms, long tail
    std::vector<std::int64_t> all;
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = static_cast<std::int64_t>(dist(rng));
      all.push_back(d);
      a.Add(*make({1, "d", "", "u", "h:1", "", std::chrono::nanoseconds(d),
                   std::chrono::milliseconds(static_cast<int64_t>(i))}));
    }
    std::sort(all.begin(), all.end());
    Report r = a.Build({}, SortKey::Total, 0);
    ASSERT_EQ(r.Rows.size(), 1u);
    const Row& row = r.Rows[0];
    EXPECT_EQ(row.Max.count(), all.back());
    for (auto [q, got] : {std::pair{0.5, row.P50}, {0.95, row.P95}, {0.99, row.P99}}) {
      // The exact answer sits at index ceil(q*n) - 1, and the slack widens it both ways, clamped
      // to the ends. For n = 499 and q = 0.5 that is index 249 with a slack of 18, so the answer
      // must lie between all[231] and all[267]. The minimum of 1 keeps n = 7 from demanding an
      // exact match.
      const double slack = std::max(1.0, std::ceil(0.035 * static_cast<double>(n)));
      const auto lo = static_cast<std::size_t>(std::max(0.0, std::ceil(q * n) - 1 - slack));
      const auto hi =
          static_cast<std::size_t>(std::min<double>(n - 1, std::ceil(q * n) - 1 + slack));
      EXPECT_GE(got.count(), all[lo]) << "n=" << n << " q=" << q;
      EXPECT_LE(got.count(), all[hi]) << "n=" << n << " q=" << q;
    }
  }
}

TEST(Aggregation, TimeSeriesStayBoundedAndKeepEveryQuery) {
  Aggregation a(GroupBy::Digest, 1s);
  // Three days of queries, one every ten seconds, two digests.
  const std::uint64_t n = 3 * 86400 / 10;
  for (std::uint64_t i = 0; i < n; ++i)
    a.Add(*make(
        {1 + i % 2, "d", "", "u", "h:1", i % 3 ? "" : "2", 1ms, std::chrono::seconds(10 * i)}));
  Report r = a.Build({}, SortKey::Total, 0);
  EXPECT_LE(r.Overall.size(), TimeGrid::kMaxBuckets);
  // The last event begins 10 s before the three days are over, so the buckets together must span
  // at least 72 h less 10 s. Staying within the limit by dropping old buckets would fail here.
  EXPECT_GE(r.GridWidth * static_cast<std::int64_t>(r.Overall.size()),
            std::chrono::hours(72) - 10s);
  std::uint64_t count = 0, errors = 0;
  for (const auto& b : r.Overall) count += b.Count, errors += b.Errors;
  EXPECT_EQ(count, n);
  // The number of multiples of 3 below n, rounded up: 25922 / 3 = 8640.
  EXPECT_EQ(errors, (n + 2) / 3);
  for (const auto& row : r.Rows) {
    EXPECT_LE(row.Series.size(), TimeGrid::kMaxBuckets);
    std::uint64_t c = 0;
    for (const auto& b : row.Series) c += b.Count;
    EXPECT_EQ(c, row.Count);
  }
}

TEST(Aggregation, AQueryThatBeganBeforeTheFirstGoesToTheFirstBucket) {
  Aggregation a(GroupBy::Digest, 1s);
  // The first event added sets the start of the grid. The one at 4 s lies before it and must
  // neither be lost nor open a bucket of its own.
  a.Add(*make({1, "d", "", "u", "h:1", "", 1ms, 5s}));
  a.Add(*make({1, "d", "", "u", "h:1", "", 1ms, 4s}));
  Report r = a.Build({}, SortKey::Total, 0);
  ASSERT_EQ(r.Overall.size(), 1u);
  EXPECT_EQ(r.Overall[0].Count, 2u);
}

TEST(Aggregation, OnlyTheChartedRowsCarryASeries) {
  Aggregation a(GroupBy::Digest, 1s);
  // Three rows more than the limit. Durations grow with the id, so the order by total time is
  // unambiguous.
  for (std::uint64_t id = 1; id <= Aggregation::kChartedRows + 3; ++id)
    a.Add(*make({id, "d", "", "u", "h:1", "", std::chrono::milliseconds(id)}));
  Report r = a.Build({}, SortKey::Total, 0);
  for (std::size_t i = 0; i < r.Rows.size(); ++i)
    EXPECT_EQ(r.Rows[i].Series.empty(), i >= Aggregation::kChartedRows) << i;
}

TEST(ClientAddress, DropsThePortOnly) {
  // A port is dropped when digits follow the colon. A bare "::1" also ends in a colon and digits,
  // yet it stays whole because it has no brackets to set an address apart from a port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1:5000", "10.0.0.1"},
      {"[::1]:48348", "[::1]"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]"},
      {"unknown", "unknown"},
      {"::1", "::1"},
      {"host:", "host:"},
      {"host:abc", "host:abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientAddress(in), want) << in;
}

}  // namespace
}  // namespace qv::report
