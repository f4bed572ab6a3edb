#include "mongo/repeated_request.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bson/reader.h"
#include "digest_test_support.h"

namespace qv::mongo {
namespace {

using bson::testing::Doc;

class RepeatedRequestTest : public testing::DigestDefaults {
 protected:
  // Keeps `text` as a request found from its bytes, with a digest that names it.
  void keep(const std::string& text) {
    const std::vector<std::span<const std::uint8_t>> runs = {bson::AsBytes(text)};
    std::array<char, 512> shape{};
    std::optional<bson::Raw> db;
    const IgnoredBytes ignored = repeated.Prepare(bson::AsBytes(text));
    ASSERT_NE(WriteRawDigestShape(shape, runs, false, GetLevels(), "$db", db, ignored), 0u);
    ASSERT_TRUE(db.has_value());
    QueryDigest digest;
    digest.Query = "kv.find(filter:{_id:?})";
    repeated.Keep(bson::AsBytes(text), digest, 0, db->Data.substr(4, db->Data.size() - 5));
  }
  bool matches(const std::string& text) const {
    return repeated.Match(bson::AsBytes(text)) != nullptr;
  }

  RepeatedRequest repeated;
};

Doc find(std::string_view coll, std::int32_t id, char session, bool single, std::string_view db) {
  return Doc()
      .str("find", coll)
      .doc("filter", Doc().i32("_id", id).dbl("score", id / 2.0))
      .boolean("singleBatch", single)
      .doc("lsid", Doc().bin("id", 4, std::string(16, session)))
      .str("$db", db);
}

// A request that differs from the kept one only in values no shape holds is matched, with
// what was kept; one that differs anywhere else, or in size, is not.
TEST_F(RepeatedRequestTest, MatchesOnlyARequestThatDiffersInValuesNoShapeHolds) {
  const std::string kept = find("kv", 6, 'a', true, "tput").bytes();
  keep(kept);
  struct Case {
    std::string name;
    std::string text;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"the same request", kept, true},
      {"another id, score and session", find("kv", 7, 'b', true, "tput").bytes(), true},
      {"another collection of the same length", find("kw", 6, 'a', true, "tput").bytes(), false},
      {"another database of the same length", find("kv", 6, 'a', true, "tpuT").bytes(), false},
      {"another boolean", find("kv", 6, 'a', false, "tput").bytes(), false},
      {"a longer collection", find("kvv", 6, 'a', true, "tput").bytes(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.text), c.matched) << c.name;

  const RepeatedRequest::Known* got = repeated.Match(bson::AsBytes(cases[1].text));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->digest.Query, "kv.find(filter:{_id:?})");
  EXPECT_EQ(cases[1].text.substr(got->dbAt, got->dbSize), "tput");
}

// What was kept stops matching once the digest settings change, or once a new request is
// being prepared; a request too large to keep is never matched.
TEST_F(RepeatedRequestTest, ForgetsOnNewSettingsANewRequestOrALargeOne) {
  const std::string text = find("kv", 6, 'a', true, "tput").bytes();
  keep(text);
  SetLevels(DigestLevel::Everything, DigestLevel::Aggressive);
  EXPECT_FALSE(matches(text));
  restore();
  EXPECT_TRUE(matches(text));
  SetMaxDigestLength(40);
  EXPECT_FALSE(matches(text));
  restore();
  EXPECT_TRUE(matches(text));
  (void)repeated.Prepare(bson::AsBytes(text));
  EXPECT_FALSE(matches(text));

  const std::string large =
      find(std::string(RepeatedRequest::kMaxKept, 'c'), 6, 'a', true, "tput").bytes();
  EXPECT_TRUE(repeated.Prepare(bson::AsBytes(large)).mask.empty());
  QueryDigest digest;
  repeated.Keep(bson::AsBytes(large), digest, 0, {});
  EXPECT_FALSE(matches(large));
}

}  // namespace
}  // namespace qv::mongo
