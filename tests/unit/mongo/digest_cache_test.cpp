#include "mongo/digest_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "digest_test_support.h"
#include "mongo/digest_query_id.h"

namespace qv::mongo {
namespace {

using bson::testing::Arr;
using bson::testing::Doc;
using testing::decode;
using testing::DigestDefaults;

void expectSameDigest(const QueryDigest& got, const QueryDigest& want, const std::string& what) {
  EXPECT_EQ(got.Query, want.Query) << what;
  EXPECT_EQ(got.Method, want.Method) << what;
  EXPECT_EQ(got.Collection, want.Collection) << what;
  EXPECT_EQ(got.Args, want.Args) << what;
  EXPECT_EQ(got.Tags, want.Tags) << what;
  EXPECT_EQ(got.Wrapped, want.Wrapped) << what;
  EXPECT_EQ(got.Truncated, want.Truncated) << what;
}

// Requests in pairs that differ only in values. In the first kind of pair the digester
// reads the value that differs (the collection, a comment, a login's user...), so their
// digests differ and a cache that took them for one shape would answer the second with
// the first's digest. In the other kind the value is not read and the digests are equal.
std::vector<std::pair<std::string, bson::D>> requests() {
  const Doc lsid = Doc().bin("id", 4, std::string(16, '\x11'));
  auto find = [&](std::string_view coll, std::string_view name) {
    return Doc()
        .str("find", coll)
        .doc("filter", Doc().str("name", name).doc("age", Doc().i32("$gt", 30)))
        .i32("limit", 10)
        .doc("lsid", lsid)
        .str("$db", "test");
  };
  auto sasl = [](std::string_view payload) {
    return Doc()
        .i32("saslStart", 1)
        .str("mechanism", "SCRAM-SHA-256")
        .bin("payload", 0, payload)
        .str("$db", "admin");
  };
  return {
      {"find users x", decode(find("Users", "x"))},
      {"find users y (value not read)", decode(find("Users", "y"))},
      {"find orders (collection)", decode(find("Orders", "x"))},
      {"comment app=web", decode(Doc().str("count", "c").str("comment", "app=web"))},
      {"comment app=api", decode(Doc().str("count", "c").str("comment", "app=api"))},
      {"$comment web",
       decode(Doc().str("find", "c").doc(" $Comment", Doc().str("app", "web")).i32("limit", 1))},
      {"$comment api",
       decode(Doc().str("find", "c").doc(" $Comment", Doc().str("app", "api")).i32("limit", 1))},
      {"other document named like a comment",
       decode(Doc().str("find", "c").doc("$Comment1", Doc().str("app", "api")).i32("limit", 1))},
      {"kill cursors 5", decode(Doc().str("killCursors", "c").arr("cursors", Arr().i64(5)))},
      {"kill cursors 7", decode(Doc().str("killCursors", "c").arr("cursors", Arr().i64(7)))},
      {"kill cursors 7, -1",
       decode(Doc().str("killCursors", "c").arr("cursors", Arr().i64(7).i64(-1)))},
      {"getMore a", decode(Doc().i64("getMore", 9).str("collection", "a").i32("batchSize", 2))},
      {"getMore b", decode(Doc().i64("getMore", 9).str("collection", "b").i32("batchSize", 2))},
      {"sasl alice", decode(sasl("n,,n=alice,r=abc"))},
      {"sasl bob", decode(sasl("n,,n=bob,r=abc"))},
      {"sasl bad payload", decode(sasl("n,n=bob"))},
      {"authenticate alice", decode(Doc().i32("authenticate", 1).str("user", "alice"))},
      {"authenticate bob", decode(Doc().i32("authenticate", 1).str("user", "bob"))},
      {"wrapped count a", decode(Doc().doc("$query", Doc().str("count", "a").i32("x", 1)))},
      {"wrapped count b", decode(Doc().doc("$query", Doc().str("count", "b").i32("x", 1)))},
      {"wrapped twice a",
       decode(Doc().doc("$query", Doc().doc("query", Doc().str("count", "a"))).i32("x", 1))},
      {"wrapped twice b",
       decode(Doc().doc("$query", Doc().doc("query", Doc().str("count", "b"))).i32("x", 1))},
      {"unknown method", decode(Doc().i32("Foo_1", 1).i32("b", 1).i32("a", 1))},
      {"no collection", decode(Doc().i32("count", 1))},
  };
}

class DigestCacheTest : public DigestDefaults {};

TEST_F(DigestCacheTest, EveryRequestAfterAnyOtherDigestsAsAFreshDigest) {
  const auto reqs = requests();
  for (const auto& [firstName, first] : reqs) {
    for (const auto& [name, req] : reqs) {
      DigestCache cache;
      // One record throughout, as a decoder keeps it: nothing of the first digest may
      // stay behind in it.
      QueryDigest out;
      cache.Digest(first, false, out);
      // Twice: the second time from the cache whenever the digest was kept.
      for (int round = 0; round < 2; ++round) {
        cache.Digest(req, false, out);
        expectSameDigest(out, getQueryFromDoc(&req, false), name + " after " + firstName);
      }
    }
  }
}

TEST_F(DigestCacheTest, FollowsTheLevelsAndLengthInForce) {
  const auto reqs = requests();
  const bson::D& req = reqs.front().second;
  DigestCache cache;
  QueryDigest out;
  const std::vector<std::pair<DigestLevel, DigestLevel>> levels = {
      {DigestLevel::Aggressive, DigestLevel::Aggressive},
      {DigestLevel::None, DigestLevel::None},
      {DigestLevel::Everything, DigestLevel::None},
      {DigestLevel::Everything, DigestLevel::Everything},
      {DigestLevel::Aggressive, DigestLevel::Aggressive}};
  for (std::int64_t max : {2048, 12, 2048}) {
    SetMaxDigestLength(max);
    for (const auto& [sort, strip] : levels) {
      SetLevels(sort, strip);
      for (bool find : {false, true}) {
        cache.Digest(req, find, out);
        expectSameDigest(out, getQueryFromDoc(&req, find),
                         "max " + std::to_string(max) + " sort " +
                             std::to_string(static_cast<int>(sort)) + " find " +
                             std::to_string(find));
      }
    }
  }
}

TEST(QueryIdMemo, GivesTheHashOfEachDigestWhileItsSlotsTurnOver) {
  QueryIdMemo memo;
  const std::vector<std::string> digests = {
      "a.find(x:?)", "b.find(x:?)", "c.count()", "d()", "e()", "f()", std::string(600, 'x')};
  for (int round = 0; round < 3; ++round) {
    for (const auto& d : digests) EXPECT_EQ(memo(d), QueryId(d)) << d;
    EXPECT_EQ(memo(digests[0]), QueryId(digests[0]));
  }
}

}  // namespace
}  // namespace qv::mongo
