// A sample with every field set to a value that shows a fault (high bits, zero bytes,
// quotes, negative codes), and a field-by-field comparison.
#pragma once

#include <gtest/gtest.h>

#include "core/query_sample.h"

namespace qv::link::test {

// The values are picked to survive only a lossless copy: Query has its top bit set, and Host and
// SampleWarnings are the largest values their literals can hold, so a signed or narrower type on
// the way would change them.
inline QuerySample FullSample() {
  QuerySample s;
  s.Query = 0xfedcba9876543210ULL;
  s.Database = "shop";
  s.User = "alice";
  s.Origin = "10.0.0.5";
  s.ApplicationName = "app \"one\"";
  s.Host = UINT64_MAX;
  s.Ts = 1700000000;
  s.Latency = 0.0123456789;
  // The explicit length 11 counts 4 letters, the zero byte, the 5 characters of {x:1} and the 0xff
  // byte. Without it the string would end at "find".
  s.Text = std::string("find\0{x:1}\xff", 11);
  s.Truncated = true;
  s.SampleError = "oops";
  s.SampleWarnings = 4294967295u;
  s.Plan = "COLLSCAN";
  s.FailedRules = {{"r1", "too slow"}, {"r2", ""}};
  s.ExplainError = ExplainError{-17, "E17", "explain failed"};
  s.ConnectionId = "conn-9";
  s.Internal = {{"k", std::string("\x00\x01", 2)}, {"empty", ""}};
  s.TextEmptyReason = "none";
  return s;
}

// Equality is exact, also for Latency. An ASSERT that fails returns from this function only, so
// the calling test goes on.
inline void ExpectSame(const QuerySample& a, const QuerySample& b) {
  EXPECT_EQ(a.Query, b.Query);
  EXPECT_EQ(a.Database, b.Database);
  EXPECT_EQ(a.User, b.User);
  EXPECT_EQ(a.Origin, b.Origin);
  EXPECT_EQ(a.ApplicationName, b.ApplicationName);
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.Ts, b.Ts);
  EXPECT_EQ(a.Latency, b.Latency);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Truncated, b.Truncated);
  EXPECT_EQ(a.SampleError, b.SampleError);
  EXPECT_EQ(a.SampleWarnings, b.SampleWarnings);
  EXPECT_EQ(a.Plan, b.Plan);
  // The loop indexes both lists by a's size, so unequal sizes must stop here.
  ASSERT_EQ(a.FailedRules.size(), b.FailedRules.size());
  for (std::size_t i = 0; i < a.FailedRules.size(); ++i) {
    EXPECT_EQ(a.FailedRules[i].Id, b.FailedRules[i].Id);
    EXPECT_EQ(a.FailedRules[i].Message, b.FailedRules[i].Message);
  }
  // Once both sides agree on having a value, checking a alone is enough to dereference b.
  ASSERT_EQ(a.ExplainError.has_value(), b.ExplainError.has_value());
  if (a.ExplainError) {
    EXPECT_EQ(a.ExplainError->Code, b.ExplainError->Code);
    EXPECT_EQ(a.ExplainError->CodeStr, b.ExplainError->CodeStr);
    EXPECT_EQ(a.ExplainError->Message, b.ExplainError->Message);
  }
  EXPECT_EQ(a.ConnectionId, b.ConnectionId);
  EXPECT_EQ(a.Internal, b.Internal);
  EXPECT_EQ(a.TextEmptyReason, b.TextEmptyReason);
}

}  // namespace qv::link::test
