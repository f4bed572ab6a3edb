/*
 * Checks that answering from the digest cache never differs from digesting anew. The cache finds a
 * kept digest by a shape, a byte string that must tell apart any two requests whose digests
 * differ. The shape can be written from built elements or straight from the request's bytes, and
 * the tests hold the two writers against each other, over valid documents, documents the build
 * refuses, and kinds of value that the byte writer leaves alone. They also change the bytes a
 * shape ignores, and compare memoized query ids with directly computed ones.
 */
#include "mongo/digest_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bson/reader.h"
#include "digest_test_support.h"
#include "mongo/digest_query_id.h"
#include "mongo/request_elements.h"

namespace qv::mongo {
namespace {

using bson::testing::Arr;
using bson::testing::Doc;
using testing::decode;
using testing::DigestDefaults;

// Uses EXPECT throughout, so one run shows every field that differs; what names the pair or the
// settings that led there.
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
  // One session id for all the finds, so that it never accounts for a difference between them.
  const Doc lsid = Doc().bin("id", 4, std::string(16, '\x11'));
  auto find = [&](std::string_view coll, std::string_view name) {
    return Doc()
        .str("find", coll)
        .doc("filter", Doc().str("name", name).doc("age", Doc().i32("$gt", 30)))
        .i32("limit", 10)
        .doc("lsid", lsid)
        .str("$db", "test");
  };
  // The payload is the first message of a SCRAM login, with the user after the second comma:
  // "n,,n=alice,r=abc" names alice. The bad payload "n,n=bob" lacks one comma.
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
  // The 24 requests give 576 ordered pairs, each request with itself included. Order matters,
  // because the first fills the cache and the second is looked up in it.
  for (const auto& [firstName, first] : reqs) {
    for (const auto& [name, req] : reqs) {
      // A new cache for each pair leaves only the first request to interfere, so a failure names
      // its cause.
      DigestCache cache;
      // One record throughout, as a decoder keeps it: nothing of the first digest may
      // stay behind in it.
      QueryDigest out;
      cache.Digest(first, false, out);
      // Twice: the second time from the cache whenever the digest was kept.
      for (int round = 0; round < 2; ++round) {
        cache.Digest(req, false, out);
        // The expected digest is computed without the cache, under the same levels and the same
        // find flag.
        expectSameDigest(out, getQueryFromDoc(&req, false), name + " after " + firstName);
      }
    }
  }
}

TEST_F(DigestCacheTest, FollowsTheLevelsAndLengthInForce) {
  const auto reqs = requests();
  const bson::D& req = reqs.front().second;
  // One cache lives through every change of settings. A digest kept under one length, pair of
  // levels or find flag must not be given out under another.
  DigestCache cache;
  QueryDigest out;
  // The last pair repeats the first, so the cache meets settings it has already served after
  // others have come between. The lengths below do the same by going from 2048 to 12 and back.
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

// The shape written from a request's bytes must be, byte for byte, the shape of the
// elements built from them: a cache filled from built elements is searched with it, and a
// shape that differed where the digests differ would hand out another request's digest.
// The bytes a shape marks as ignored may change to anything: the document is still
// built, and has the same shape. Every marked byte is changed at once.
void expectIgnoredBytesKeepTheShape(const std::string& text, bool find, const std::string& name) {
  // The runs are views into text and own nothing, so text must outlive them. The same holds for
  // changed further down.
  const std::vector<std::span<const std::uint8_t>> runs = {bson::AsBytes(text)};
  // One mask byte for each byte of text, all zero at first. The shape writer gets the start of the
  // text along with the mask, and sets the entries whose bytes did not go into the shape.
  std::vector<std::uint8_t> mask(text.size());
  std::array<char, 4096> shape{}, changedShape{}, built{};
  std::optional<bson::Raw> db;
  const std::size_t size = WriteRawDigestShape(shape, runs, find, GetLevels(), "$db", db,
                                               IgnoredBytes{runs[0].data(), mask});
  // A size of 0 means that no shape was written. Without this check two missing shapes would
  // compare as equal.
  ASSERT_NE(size, 0u) << name;
  std::string changed = text;
  // XOR with a nonzero constant changes every marked byte, whatever it was: 0x11 becomes 0xB4 and
  // 0 becomes 0xA5. Assigning a fixed value could leave a byte as it was.
  for (std::size_t i = 0; i < changed.size(); ++i)
    if (mask[i] != 0) changed[i] = static_cast<char>(changed[i] ^ 0xA5);
  const std::vector<std::span<const std::uint8_t>> changedRuns = {bson::AsBytes(changed)};
  bson::D elems;
  // The changed document must still build. This fails if the mask covers a byte the structure
  // rests on, such as a length, a kind or a terminator.
  ASSERT_TRUE(BuildWhole(changedRuns, BoundsFor(2048, 16385), elems)) << name;
  // Compares the shape of the elements built from the changed bytes with the shape of the original
  // bytes, so both the two writers and the two texts have to agree.
  EXPECT_EQ(std::string_view(built.data(), WriteDigestShape(built, elems, find, GetLevels())),
            std::string_view(shape.data(), size))
      << name;
  // The same writer again, now on the changed bytes and without a mask, which also shows that
  // asking for the mask does not alter the shape.
  EXPECT_EQ(
      std::string_view(changedShape.data(), WriteRawDigestShape(changedShape, changedRuns, find,
                                                                GetLevels(), "$db", db)),
      std::string_view(shape.data(), size))
      << name;
}

TEST_F(DigestCacheTest, ShapeFromTheBytesIsTheShapeOfTheBuiltElements) {
  using Runs = std::vector<std::string>;
  const Doc lsid = Doc().bin("id", 4, std::string(16, '\x11'));
  Doc wide;  // more elements than one size byte counts
  // The names f0 to f129 are distinct, so the elements differ by name as well as by value.
  for (int i = 0; i < 130; ++i) wide.i32("f" + std::to_string(i), i);
  Arr longList;
  for (int i = 0; i < 130; ++i) longList.i64(i);
  // Holds the kinds the byte writer takes. Regular expressions, database pointers and code with
  // scope are missing on purpose: with one of them there would be no shape to compare. The binary
  // of subtype 2 carries its own inner length, 3, before "abc", hence 7 bytes in all.
  const Doc everyKind = Doc()
                            .dbl("d", 1.5)
                            .str("s", std::string("a\0b", 3))
                            .doc("o", Doc().str("x", "y"))
                            .arr("a", Arr().str("p").arr(Arr().i64(-2)).doc(Doc().i64("n", 3)))
                            .bin("b0", 0, "raw")
                            .bin("b2", 2, std::string("\x03\0\0\0abc", 7))
                            .bin("b4", 4, std::string(16, 'u'))
                            .bin("b80", 0x80, "user")
                            .undefined("u")
                            .oid("id", std::string(12, 'o'))
                            .boolean("t", true)
                            .date("when", 5)
                            .null("z")
                            .code("js", "f()")
                            .symbol("sym", "s")
                            .i32("i", 7)
                            .ts("ts", 9)
                            .i64("l", -1)
                            .dec128("dec", 1, 2)
                            .minKey("min")
                            .maxKey("max");
  // Each case is a list of runs, and a run may hold several documents back to back. The elements
  // of all of them form one top-level list, which is how everyKind gets to the top by being
  // appended to the find. The tail "abc" is shorter than the 4 bytes of a document length, so it
  // cannot begin another document, and both writers must treat it alike.
  const std::vector<std::pair<std::string, Runs>> cases = {
      {"find",
       {Doc()
            .str("find", "Users")
            .doc("filter", Doc().i32("_id", 5))
            .i32("limit", 1)
            .boolean("singleBatch", true)
            .doc("lsid", lsid)
            .str("$db", "tput")
            .bytes()}},
      {"every kind at the top", {Doc().str("find", "c").bytes() + everyKind.bytes()}},
      {"every kind in the command", {Doc().doc("$query", everyKind).str("$db", "x").bytes()}},
      {"every kind in a comment", {Doc().str("find", "c").doc(" $Comment", everyKind).bytes()}},
      {"every kind in a document", {Doc().str("find", "c").doc("q", everyKind).bytes()}},
      {"every kind in a list", {Doc().str("find", "c").arr("q", Arr().doc(everyKind)).bytes()}},
      {"many elements in a document", {Doc().str("find", "c").doc("filter", wide).bytes()}},
      {"many items in a list", {Doc().str("find", "c").arr("in", longList).bytes()}},
      {"many at the top", {Doc().str("find", "c").bytes() + wide.bytes()}},
      {"a document sequence",
       {Doc().str("insert", "c").str("$db", "x").bytes(),
        Doc().i32("_id", 1).str("v", "a").bytes() + Doc().i32("_id", 2).bytes()}},
      {"a short tail after a document", {Doc().str("ping", "x").bytes() + "abc"}},
      {"a command named by a document",
       {Doc()
            .doc("find", Doc().str("nested", "first value is a document"))
            .arr("filter", Doc().str("0", "x").bin("1", 0, "raw bytes"))
            .str("$db", "db")
            .bytes()}},
  };
  for (bool find : {false, true}) {
    for (const auto& [name, texts] : cases) {
      std::vector<std::span<const std::uint8_t>> runs;
      for (const std::string& t : texts) runs.push_back(bson::AsBytes(t));
      bson::D elems;
      // The bounds are the same as in the helper above, so both build the elements under equal
      // limits.
      ASSERT_TRUE(BuildWhole(runs, BoundsFor(2048, 16385), elems)) << name;
      std::array<char, 4096> built{}, raw{};
      const std::size_t builtSize = WriteDigestShape(built, elems, find, GetLevels());
      std::optional<bson::Raw> db;
      const std::size_t rawSize = WriteRawDigestShape(raw, runs, find, GetLevels(), "$db", db);
      // Checked apart from the comparison, which would also hold if both writers gave nothing.
      EXPECT_NE(rawSize, 0u) << name;
      EXPECT_EQ(std::string_view(raw.data(), rawSize), std::string_view(built.data(), builtSize))
          << name;
      // The mask covers one contiguous text, so the case with two runs is left out.
      if (texts.size() == 1) expectIgnoredBytesKeepTheShape(texts[0], find, name);
      // The element noted on the way is the first of that name in the built list.
      const auto named = std::find_if(elems.begin(), elems.end(),
                                      [](const bson::DocElem& e) { return e.Name == "$db"; });
      // Several cases have no $db at all, and then the byte writer must not report one either.
      ASSERT_EQ(db.has_value(), named != elems.end()) << name;
      if (db) {
        bson::Value value;
        // db holds the element still encoded, so it is decoded before it is compared with the
        // built value.
        ASSERT_TRUE(bson::Unmarshal(*db, value).has_value());
        EXPECT_EQ(value, named->Value) << name;
      }
    }
  }
}

// The shape from the bytes checks them as it goes: each document below breaks one rule
// of bson::Check, and gives no shape, as the build gives it no elements. The deepest
// nesting the build takes still gives one. The rare kinds of value are left to the
// built list.
TEST_F(DigestCacheTest, NoShapeFromBytesTheBuildRefusesOrOfRareKinds) {
  // Takes a signed number so that le(-1) can write a negative length, four bytes of 0xFF.
  const auto le = [](std::int64_t n) { return Doc::le(static_cast<std::uint64_t>(n), 4); };
  // A document of hand-written elements.
  const auto raw = [&](const std::string& body) { return le(body.size() + 5) + body + '\0'; };
  // Puts a hand-written element after a valid one, find: "c", so the writer has already produced
  // output when it meets the broken part. The literal is split after "\x02" because the f of find
  // is a hex digit and would otherwise be read as part of the escape; "\x05" before b is split for
  // the same reason.
  const auto command = [&](const std::string& element) {
    return raw(std::string("\x02"
                           "find\0",
                           6) +
               le(2) + std::string("c\0", 2) + element);
  };
  // The result nests levels + 2 documents: the innermost, one for each level, and the command
  // around them. With kMaxDepth - 2 that makes exactly kMaxDepth, which is accepted; with
  // kMaxDepth - 1 it is one too many.
  const auto nested = [](int levels) {
    Doc d = Doc().i32("v", 1);
    for (int i = 0; i < levels; ++i) d = Doc().doc("a", d);
    return Doc().str("find", "c").doc("q", d).bytes();
  };
  std::string cut = Doc().str("find", "c").bytes();
  // The document has 17 bytes: 4 of length, 12 for the element and the final zero. Setting the low
  // byte of the length to 100 makes it claim more than there is.
  cut[0] = 100;  // longer than its bytes
  std::string unterminated = Doc().str("find", "c").bytes();
  unterminated.back() = 'x';
  // Each text breaks a single rule and keeps the other lengths consistent, so it is refused for
  // the reason its name gives. In the old binary, for example, the outer length 8 fits the 4
  // length bytes plus "abcd", but the inner length says 3 where 4 bytes follow. The string "ab"
  // has the right length 2, but its last byte is not zero.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a document longer than its bytes", cut},
      {"a document not ending in 0", unterminated},
      {"a boolean other than 0 or 1", command(std::string("\x08t\0\x02", 4))},
      {"a string without its terminator", command(std::string("\x02s\0", 3) + le(2) + "ab")},
      {"a string of length 0", command(std::string("\x02s\0", 3) + le(0) + '\0')},
      {"a string past its document", command(std::string("\x02s\0", 3) + le(50) + "a" + '\0')},
      {"a binary of negative length", command(std::string("\x05"
                                                          "b\0",
                                                          3) +
                                              le(-1) + '\0')},
      {"an old binary whose inner length disagrees", command(std::string("\x05"
                                                                         "b\0",
                                                                         3) +
                                                             le(8) + '\x02' + le(3) + "abcd")},
      {"a fixed-size value past its document", command(std::string("\x10i\0\x01\x02", 5))},
      {"a nested document past its document", command(std::string("\x03q\0", 3) + le(100))},
      {"a nested document not ending in 0",
       command(std::string("\x03q\0", 3) + le(6) + std::string("\x0Ax", 2))},
      {"an end of elements before the document's end", command(std::string("\x0An\0\0\x0Am\0", 7))},
      {"a name running into the document's end", command(std::string("\x0Aname", 5))},
      {"an unknown kind", command(std::string("\x14k\0", 3))},
      {"documents nested too deep", nested(bson::kMaxDepth - 1)},
  };
  // Returns the size of the shape written from the bytes, 0 when there is none.
  const auto shapeOf = [](const std::string& text) {
    const std::vector<std::span<const std::uint8_t>> runs = {bson::AsBytes(text)};
    std::array<char, 4096> raw{};
    std::optional<bson::Raw> db;
    return WriteRawDigestShape(raw, runs, false, GetLevels(), "$db", db);
  };
  const auto builds = [](const std::string& text) {
    const std::vector<std::span<const std::uint8_t>> runs = {bson::AsBytes(text)};
    bson::D elems;
    return BuildWhole(runs, BoundsFor(2048, 16385), elems);
  };
  // The checker, the build and the shape writer must refuse the same texts. If only the writer
  // accepted one, a request that cannot be built could be answered from the cache.
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(bson::Check(bson::AsBytes(text)).has_value()) << name;
    EXPECT_FALSE(builds(text)) << name;
    EXPECT_EQ(shapeOf(text), 0u) << name;
  }
  // The other side of the depth limit: without it, a writer that stopped one level early would
  // still pass the checks above.
  const std::string deepest = nested(bson::kMaxDepth - 2);
  ASSERT_TRUE(builds(deepest));
  EXPECT_NE(shapeOf(deepest), 0u);

  // These documents are not malformed. A size of 0 here means only that the byte writer does not
  // handle them.
  for (const Doc& rare :
       {Doc().regex("re", "^a", "i"), Doc().dbptr("p", "db.c", std::string(12, 'p')),
        Doc().codeScope("jss", "g()", Doc().i32("v", 1))}) {
    EXPECT_EQ(shapeOf(Doc().str("find", "c").doc("q", rare).bytes()), 0u);
  }
}

TEST(QueryIdMemo, GivesTheHashOfEachDigestWhileItsSlotsTurnOver) {
  QueryIdMemo memo;
  // The last digest is 600 characters long, so a long text goes through the memo as well as short
  // ones.
  const std::vector<std::string> digests = {
      "a.find(x:?)", "b.find(x:?)", "c.count()", "d()", "e()", "f()", std::string(600, 'x')};
  // Later rounds ask again for digests that others may have displaced in the meantime. Whether the
  // memo still holds one or must hash it again, the id has to be the same. The first digest is
  // asked for once more right after the longest.
  for (int round = 0; round < 3; ++round) {
    for (const auto& d : digests) EXPECT_EQ(memo(d), QueryId(d)) << d;
    EXPECT_EQ(memo(digests[0]), QueryId(digests[0]));
  }
}

}  // namespace
}  // namespace qv::mongo
