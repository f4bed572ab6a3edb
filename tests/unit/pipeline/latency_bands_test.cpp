/*
 * Checks the latency histogram: how Add picks a band for a duration in seconds, and how
 * AddSpecimen turns the bands into count points with names that line up.
 */
#include "pipeline/latency_bands.h"

#include <gtest/gtest.h>

namespace qv::pipeline {
namespace {

TEST(LatencyBands, NamesRunFromZeroToInfinityWithPaddedLabels) {
  histogram h = NewLatencyHistogram();
  // Twelve bands with an upper bound and an open one for everything above.
  ASSERT_EQ(h.Bands().size(), 13u);
  Sample s;
  h.AddSpecimen(s);
  ASSERT_EQ(s.Points.size(), 13u);
  for (const char* name : {
           "host.totals.queries.latency.band_0000000us_0000100us.count",
           "host.totals.queries.latency.band_0000100us_0000500us.count",
           "host.totals.queries.latency.band_0640000us_1000000us.count",
           "host.totals.queries.latency.band_1000000us_inf.count",
       }) {
    ASSERT_TRUE(s.Points.contains(name)) << name;
    EXPECT_EQ(s.Points[name].Type, kTypeCount);
  }
}

TEST(LatencyBands, ValueLandsInTheFirstBandWhoseBoundCoversIt) {
  struct Case {
    double seconds;
    int band;
  };
  // Upper bounds are inclusive: 0.0001s is exactly 100us and stays in band 0, while 0.0001001s
  // moves to band 1. Anything over one second lands in the open band 12.
  const Case cases[] = {
      {0.0001, 0}, {0.0001001, 1}, {0.0005, 1}, {0.003, 3}, {1.0, 11}, {2.0, 12}, {1e9, 12},
  };
  for (const Case& c : cases) {
    histogram h = NewLatencyHistogram();
    h.Add(c.seconds);
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(h.Bands()[i].count, i == c.band ? 1u : 0u) << c.seconds << " band " << i;
    }
  }
}

TEST(LatencyBands, PaddingFollowsTheWidestLabel) {
  // The widest label, "10000ms", has five digits, so "0ms" is padded to "00000ms" and "500ms" to
  // "00500ms"; "inf" is left alone.
  histogram h = histogram::newHistogram(3, "0ms", "inf", {{0, 0.5, "500ms"}, {0, 10, "10000ms"}});
  Sample s;
  h.Add(0.2);
  h.AddSpecimen(s);
  EXPECT_EQ(s.Points.at("host.totals.queries.latency.band_00000ms_00500ms.count").Value, 1);
  EXPECT_TRUE(s.Points.contains("host.totals.queries.latency.band_00500ms_10000ms.count"));
  EXPECT_TRUE(s.Points.contains("host.totals.queries.latency.band_10000ms_inf.count"));
  h.Reset();
  EXPECT_EQ(h.Bands()[0].count, 0u);
}

}  // namespace
}  // namespace qv::pipeline
