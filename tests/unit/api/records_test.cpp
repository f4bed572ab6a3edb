/*
 * Checks how API records turn into JSON and back, and what the helpers that make new records fill
 * in. Unsigned 64-bit ids travel as quoted decimal text and must survive the round trip. Some
 * fields disappear when empty, while others stay present even then.
 */
#include "api/records.h"

#include <gtest/gtest.h>

namespace qv::api {
namespace {

TEST(RecordsTest, EventKeysQuotedDigestAndAbsentWhenEmpty) {
  Event e;
  // This is 2^64 - 1, the largest digest; a JSON reader that keeps numbers as doubles would round
  // it.
  e.Digest = 18446744073709551615ull;
  e.Type = "Agent Startup";
  nlohmann::json j = e;
  EXPECT_EQ(j["digest"], "18446744073709551615");
  for (const char* k : {"category", "action", "alert", "internal", "resolved"})
    EXPECT_FALSE(j.contains(k)) << k;
  for (const char* k : {"start", "uuid", "host", "type", "group", "metric", "duration", "level",
                        "score", "message", "meta"})
    EXPECT_TRUE(j.contains(k)) << k;
  e.Alert = 2;
  e.Internal = true;
  e.Category = "c";
  j = e;
  EXPECT_EQ(j["alert"], 2);
  EXPECT_EQ(j["internal"], true);
  EXPECT_EQ(j.get<Event>().Digest, e.Digest);
}

TEST(RecordsTest, FeatureAttributesAbsentWhenEmptyAndQueryIdQuoted) {
  nlohmann::json f = AgentFeature{"Query Metrics", "d", "Ok", "info", "", {}, 5};
  EXPECT_FALSE(f.contains("attributes"));
  // Unlike the attributes, an empty extra stays in the object.
  EXPECT_EQ(f["extra"], "");
  nlohmann::json q = Query{12345678901234567890ull, 1, "mongo", "x.find()", {{"app", {"a"}}}};
  EXPECT_EQ(q["id"], "12345678901234567890");
  EXPECT_EQ(q["tags"]["app"][0], "a");
  EXPECT_EQ(q.get<Query>().Id, 12345678901234567890ull);
  nlohmann::json r = RuleResult{"r1", ""};
  EXPECT_FALSE(r.contains("message"));
}

TEST(RecordsTest, UuidIs32HexDigitsAndFresh) {
  auto a = NewUUID(), b = NewUUID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  auto e = NewEvent(7, "Agent Shutdown", "info", "m");
  EXPECT_EQ(e.Host, 7u);
  // The bound is a Unix time in 2020, so a start left at zero fails.
  EXPECT_GT(e.Start, 1600000000u);
}

}  // namespace
}  // namespace qv::api
