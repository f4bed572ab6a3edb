#include "pipeline/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace qv::quantile {
namespace {

TEST(QuantileStream, AnswersFromTheBufferBeforeAnyMerge) {
  struct Case {
    std::vector<double> values;
    double q;
    double want;
  };
  const Case cases[] = {
      {{}, 0.99, 0},
      {{7}, 0.99, 7},                              // floor(0.99) = 0: the first entry
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.99, 9},  // index floor(9.9) - 1 = 8
      {{3, 1, 2}, 0.5, 1},                         // index floor(1.5) - 1 = 0
      {{4, 3, 2, 1}, 1.0, 4},
  };
  for (const Case& c : cases) {
    Stream s = Stream::NewTargeted({0.99});
    for (double v : c.values) s.Insert(v);
    EXPECT_EQ(s.Query(c.q), c.want) << "values " << c.values.size() << " q " << c.q;
    EXPECT_EQ(s.Merged(), 0);
  }
}

TEST(QuantileStream, MergesWhenTheBufferFills) {
  Stream s = Stream::NewTargeted({0.99});
  for (int i = 0; i < 499; ++i) s.Insert(i);
  EXPECT_EQ(s.Buffered(), 499u);
  EXPECT_EQ(s.Merged(), 0);
  s.Insert(499);
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.Merged(), 500);
  // Compression keeps far fewer entries than values, ordered by value.
  EXPECT_LT(s.Summary().size(), 500u);
  EXPECT_TRUE(std::is_sorted(s.Summary().begin(), s.Summary().end(),
                             [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));
  double width = 0;
  for (const Sample& e : s.Summary()) width += e.Width;
  EXPECT_EQ(width, 500);
}

// The 0.99 quantile stays within the error bound of the true rank, whether or not the
// last values were merged by a full buffer: a query merges the rest itself.
TEST(QuantileStream, TargetedQuantileIsWithinTheErrorBound) {
  for (double epsilon : {0.01, 0.001}) {
    for (int n : {501, 750, 999, 1234, 2600, 3000, 20000}) {
      std::vector<double> values(n);
      for (int i = 0; i < n; ++i) values[i] = i + 1;
      std::mt19937 rng(n);
      std::shuffle(values.begin(), values.end(), rng);
      Stream s = Stream::NewTargeted({0.99}, epsilon);
      for (double v : values) s.Insert(v);
      // Values are their own ranks. The answer may sit a little above the true rank
      // (the query looks half an error bound ahead); anything far off is a fault.
      const double allowed = std::max(4.0, 4 * epsilon * n);
      EXPECT_NEAR(s.Query(0.99), 0.99 * n, allowed) << "n " << n << " epsilon " << epsilon;
      if (n >= 2600) {
        EXPECT_LT(s.Summary().size(), static_cast<size_t>(n) / 4) << n;
      }
    }
  }
}

TEST(QuantileStream, SkewedLatenciesKeepTheirTail) {
  // Mostly fast queries with a slow tail: the 0.99 quantile lies in the tail.
  std::mt19937 rng(7);
  std::lognormal_distribution<double> fast(std::log(200e3), 0.3);
  std::vector<double> values;
  for (int i = 0; i < 2950; ++i) values.push_back(fast(rng));
  for (int i = 0; i < 50; ++i) values.push_back(50e6 + i);
  std::shuffle(values.begin(), values.end(), rng);
  Stream s = Stream::NewTargeted({0.99}, 0.001);
  for (double v : values) s.Insert(v);
  std::sort(values.begin(), values.end());
  const double got = s.Query(0.99);
  EXPECT_GE(got, values[2960]);
  EXPECT_LE(got, values[2990]);
}

TEST(QuantileStream, ResetForgetsEverything) {
  Stream s = Stream::NewTargeted({0.99});
  for (int i = 0; i < 1200; ++i) s.Insert(i);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Merged(), 0);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(5);
  EXPECT_EQ(s.Query(0.99), 5);
}

TEST(QuantileStream, QueryWithMergedAndBufferedValuesCountsBoth) {
  Stream s = Stream::NewTargeted({0.99});
  for (int i = 0; i < 500; ++i) s.Insert(1);
  for (int i = 0; i < 100; ++i) s.Insert(1000);  // the top 100 of 600 values
  EXPECT_EQ(s.Query(0.99), 1000);
  EXPECT_EQ(s.Merged(), 600);
}

TEST(QuantileStream, RefusesTooManyTargets) {
  EXPECT_THROW(Stream::NewTargeted({0.1, 0.2, 0.3, 0.4, 0.5}), std::invalid_argument);
}

}  // namespace
}  // namespace qv::quantile
