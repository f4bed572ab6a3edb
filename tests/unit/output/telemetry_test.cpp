/*
 * Pins the small conversions metrics pass through before they are sent: cleaning name components,
 * flattening a Sample into observations, writing JSON and cutting times to whole seconds.
 */
#include "output/telemetry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using qv::DigestNumbers;
using qv::ScrubMetricNameComponent;

TEST(MetricNameComponent, ScrubAndDigest) {
  struct Case {
    std::string in, scrubbed, digested;
  };
  // Scrubbing lowers letters and folds a run of separators into one underscore, dropping it at the
  // start but keeping it at the end: "-x.Y-" gives "x_y_". Digesting only replaces each run of
  // digits with one question mark. The NUL case passes its length because a plain literal would
  // end at "x".
  const Case cases[] = {
      {"My-DB 42", "my_db_42", "My-DB ?"},
      {"-x.Y-", "x_y_", "-x.Y-"},
      {"my_db_42", "my_db_42", "my_db_?"},
      {"a1b22", "a1b22", "a?b?"},
      {"", "", ""},
      {"___", "", "___"},
      {"what?", "what?", "what?"},
      {"a  \t\n b", "a_b", "a  \t\n b"},
      // Bytes of 128 and above (UTF-8) are separators like any other.
      {"caf\xc3\xa9_2024", "caf_2024", "caf\xc3\xa9_?"},
      {std::string("x\0y", 3), "x_y", std::string("x\0y", 3)},
      {"007", "007", "?"},
      {"ZZ9", "zz9", "ZZ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.scrubbed) << "scrub of " << c.in;
    EXPECT_EQ(DigestNumbers(c.in), c.digested) << "digest of " << c.in;
  }
  EXPECT_EQ(DigestNumbers(ScrubMetricNameComponent("My-DB 42")), "my_db_?");
}

TEST(Sample, FlattenCarriesHostAndTimestampToEveryObservation) {
  qv::Sample s{.Host = 7, .Timestamp = qv::Ts{1700000000}};
  s.Set("b.metric", 2.5, 'g');
  s.Set("a.metric", 1, 'c');
  // The later value and type both win, and the name still yields one observation.
  s.Set("a.metric", 3, 'd');  // replaces
  auto obs = qv::Flatten(std::move(s));
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Name, "a.metric");
  EXPECT_EQ(obs[0].Value, 3);
  EXPECT_EQ(obs[0].Type, 'd');
  EXPECT_EQ(obs[1].Name, "b.metric");
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp.Seconds, 1700000000u);
  }
}

TEST(Observation, JsonHasOnlyTheSerializedFields) {
  // Type and Rate are given real values so that their absence from the JSON means something.
  qv::Observation o{
      .Host = 9, .Name = "x.y", .Value = 1.5, .Type = 'g', .Timestamp = {12}, .Rate = 3};
  EXPECT_EQ(nlohmann::json(o),
            nlohmann::json::parse(R"({"host":9,"name":"x.y","value":1.5,"ts":12})"));
}

TEST(Ts, RoundTripsWholeSecondsAndTruncatesTo32Bits) {
  using namespace std::chrono;
  // The 999ms must be cut off, not rounded up to the next second.
  auto t = system_clock::time_point(seconds(1700000000) + milliseconds(999));
  EXPECT_EQ(qv::Ts::FromTime(t).Seconds, 1700000000u);
  EXPECT_EQ(qv::Ts{1700000000}.Time(), system_clock::time_point(seconds(1700000000)));
  // Seconds are kept modulo 2^32, so 2^32 + 5 comes back as 5.
  auto past32 = system_clock::time_point(seconds((int64_t{1} << 32) + 5));
  EXPECT_EQ(qv::Ts::FromTime(past32).Seconds, 5u);
}

}  // namespace
