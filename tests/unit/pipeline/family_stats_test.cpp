/*
 * Follows figures from single events into metric points. familyStats::Add sums eventFigures, and
 * addSpecimens writes the sums under a name prefix, scaled by the subsampling multiplier. Writing
 * also resets the stats, so a test that wants to write the same figures twice copies them first.
 */
#include "pipeline/family_stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::pipeline {
namespace {

// Add counts an event and its duration only when timed is set, so a duration alone would be
// ignored.
eventFigures timed(int64_t ns) {
  eventFigures e;
  e.timed = true;
  e.durationNs = ns;
  return e;
}

TEST(FamilyStats, SubsampleMultiplier) {
  struct Case {
    uint64_t exponent;
    bool scaling;
    uint64_t want;
  };
  // The multiplier is two to the exponent. 63 is the last power that fits in 64 bits; from 64 on
  // the result is 0. With scaling off it is 1 whatever the exponent.
  const Case cases[] = {{0, true, 1},  {3, true, 8},  {63, true, uint64_t{1} << 63},
                        {64, true, 0}, {99, true, 0}, {3, false, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(SubsampleMultiplier(c.exponent, c.scaling), c.want) << c.exponent << c.scaling;
  }
}

TEST(FamilyStats, WritesOnlyNonZeroFiguresScaledAndResets) {
  familyStats f;
  eventFigures e = timed(2'000'000);
  e.lockTimeNs = 1500;
  e.affectedRows = 1;
  e.examinedRows = 10;
  e.sentRows = 3;
  e.warnings = 2;
  e.slow = true;
  e.quantile = true;
  // Five equal events and a multiplier of 8 scale each summed figure by 40.
  for (int i = 0; i < 5; ++i) f.Add(e);

  Sample s;
  addSpecimens(s, "host.queries.q.0000000000001234", kDatabaseKind, f, 8);
  // Time is 5 * 2,000,000ns = 10,000us, times 8 = 80,000. Lock time is 7500ns = 7.5us, times 8 =
  // 60, which would be 56 if microseconds were cut to whole numbers before scaling.
  const std::map<std::string, double> want = {
      {"host.queries.q.0000000000001234.tput", 40},
      {"host.queries.q.0000000000001234.time_us", 80000},
      {"host.queries.q.0000000000001234.lock_time_us", 60},
      {"host.queries.q.0000000000001234.p99_latency_us", 2000},  // not scaled
      {"host.queries.q.0000000000001234.affected_rows.tput", 40},
      {"host.queries.q.0000000000001234.rows_examined.tput", 400},
      {"host.queries.q.0000000000001234.rows_sent.tput", 120},
      {"host.queries.q.0000000000001234.warnings.tput", 80},
      {"host.queries.q.0000000000001234.slow.tput", 40},
  };
  std::map<std::string, double> got;
  for (const auto& [name, sp] : s.Points) {
    got[name] = sp.Value;
    EXPECT_EQ(sp.Type, kTypeCount) << name;
  }
  // Comparing whole maps also catches extra points, such as a zero no_index.
  EXPECT_EQ(got, want);

  EXPECT_EQ(f.Count, 0u);
  EXPECT_EQ(f.Duration, 0);
  EXPECT_EQ(f.SentRows, 0u);
  EXPECT_EQ(f.Quantiles.Query(0.99), 0);
  Sample again;
  addSpecimens(again, "p", kDatabaseKind, f, 1);
  EXPECT_TRUE(again.Points.empty());
}

TEST(FamilyStats, ErrorsByCodeInOrderWithAndWithoutKind) {
  familyStats f;
  for (const char* code : {"11000", "50", "11000"}) {
    eventFigures e = timed(1000);
    e.error = code;
    f.Add(e);
  }
  ASSERT_EQ(f.Errors.size(), 2u);
  EXPECT_EQ(f.Errors[0].code, "11000");
  EXPECT_EQ(f.Errors[0].count, 2u);
  EXPECT_EQ(f.Errors[1].code, "50");

  // The first write below empties f, so the second needs its own copy.
  familyStats copy = f;
  Sample byKind;
  // A kind adds a second set of names containing it, while the plain names are still written.
  addSpecimens(byKind, "x", kDatabaseKind, f, 1);
  EXPECT_EQ(byKind.Points.at("x.errors.tput").Value, 3);
  EXPECT_EQ(byKind.Points.at("x.errors.docdb.tput").Value, 3);
  EXPECT_EQ(byKind.Points.at("x.errors.11000.tput").Value, 2);
  EXPECT_EQ(byKind.Points.at("x.errors.docdb.11000.tput").Value, 2);
  EXPECT_EQ(byKind.Points.at("x.errors.docdb.50.tput").Value, 1);
  EXPECT_TRUE(f.Errors.empty());

  Sample plain;
  addSpecimens(plain, "x", "", copy, 1);
  EXPECT_TRUE(plain.Points.contains("x.errors.11000.tput"));
  for (const auto& [name, sp] : plain.Points) EXPECT_EQ(name.find("docdb"), std::string::npos);
}

TEST(FamilyStats, UntimedEventsAddRowsAndFlagsButNoCount) {
  familyStats f;
  eventFigures e;  // a cursor operation: not timed
  // Without the timed mark this duration must leave no trace.
  e.durationNs = 5000;
  e.sentRows = 7;
  e.noIndex = true;
  e.error = "43";
  f.Add(e);
  EXPECT_EQ(f.Count, 0u);
  EXPECT_EQ(f.Duration, 0);
  Sample s;
  addSpecimens(s, "x", "", f, 1);
  EXPECT_FALSE(s.Points.contains("x.tput"));
  EXPECT_FALSE(s.Points.contains("x.time_us"));
  EXPECT_EQ(s.Points.at("x.rows_sent.tput").Value, 7);
  EXPECT_EQ(s.Points.at("x.no_index.tput").Value, 1);
  EXPECT_EQ(s.Points.at("x.errors.43.tput").Value, 1);
}

TEST(FamilyStats, ExplainMarkKeepsTimingAndRowsOnly) {
  familyStats f;
  eventFigures e = timed(1000);
  e.explain = true;
  e.examinedRows = 4;
  e.warnings = 1;
  // Each of these, like the warning and the error, must be dropped because the event is marked as
  // an explain.
  e.slow = e.badIndex = e.noIndex = true;
  e.error = "2";
  f.Add(e);
  EXPECT_EQ(f.Count, 1u);
  EXPECT_EQ(f.ExaminedRows, 4u);
  EXPECT_EQ(f.Warnings + f.SlowFlag + f.NoGoodIndexFlag + f.NoIndexFlag + f.TotalErrors, 0u);
  EXPECT_TRUE(f.Errors.empty());
}

// A huge subsampling multiplier must not wrap products into nonsense.
TEST(FamilyStats, LargeMultiplierDoesNotWrap) {
  familyStats f;
  f.Add(timed(1'000'000'000));
  // The duration of 10^9ns times 2^40 is about 1.1 * 10^21, beyond the 64-bit limit of about 1.8 *
  // 10^19, so an integer product would wrap.
  const uint64_t m = uint64_t{1} << 40;
  Sample s;
  addSpecimens(s, "x", "", f, m);
  EXPECT_EQ(s.Points.at("x.tput").Value, std::ldexp(1.0, 40));
  EXPECT_GT(s.Points.at("x.time_us").Value, 0);
  EXPECT_DOUBLE_EQ(s.Points.at("x.time_us").Value, 1e6 * std::ldexp(1.0, 40));
  // 5 * 2^62 is 2^64 + 2^62; in 64-bit integers it would wrap to 2^62.
  EXPECT_EQ(ScaledValue(5, uint64_t{1} << 62), 5 * std::ldexp(1.0, 62));
}

}  // namespace
}  // namespace qv::pipeline
