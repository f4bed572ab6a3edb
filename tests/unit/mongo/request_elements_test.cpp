// Bounded decoding of requests: however many elements a request holds, the elements
// built stay within bounds set by the digest and sample lengths, while the digest, its
// tags and the kept part of the sample text come out as from the whole request.
#include "mongo/request_elements.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "digest_test_support.h"
#include "mongo/digest_cache.h"
#include "mongo/sample_text.h"
#include "mongo/wire_validators.h"
#include "wire_support.h"

namespace qv::mongo {
namespace {

using bson::testing::Doc;
using testing::cstr;
using testing::le32;

constexpr std::int64_t kSampleLength = 120;
constexpr std::int64_t kDigestLength = 64;

// A request: its body document and the documents of one sequence section.
struct Request {
  Doc body;
  std::vector<Doc> sequence;

  std::string bytes() const {
    std::string out = le32(0) + '\0' + body.bytes();
    if (!sequence.empty()) {
      std::string payload = cstr("documents");
      for (const auto& d : sequence) payload += d.bytes();
      out += "\x01" + le32(static_cast<std::uint32_t>(payload.size() + 4)) + payload;
    }
    return out;
  }

  // Every element decoded, as the decoder once built them.
  bson::D whole() const {
    bson::D out = testing::decode(body);
    for (const auto& d : sequence) {
      bson::D part = testing::decode(d);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
};

// Elements and items built, at any depth.
std::size_t built(const bson::Value& v);
std::size_t built(const bson::D& d) {
  std::size_t n = 0;
  for (const auto& e : d) {
    if (!std::holds_alternative<bson::Omitted>(e.Value)) n += 1 + built(e.Value);
  }
  return n;
}
std::size_t built(const bson::Value& v) {
  if (const auto* d = std::get_if<bson::D>(&v)) return built(*d);
  std::size_t n = 0;
  if (const auto* a = std::get_if<bson::Array>(&v)) {
    for (const auto& item : *a) {
      if (!std::holds_alternative<bson::Omitted>(item)) n += 1 + built(item);
    }
  }
  return n;
}

class BoundedRequestTest : public testing::DigestDefaults {
 protected:
  void SetUp() override {
    DigestDefaults::SetUp();
    SetMaxDigestLength(kDigestLength);
    SetMaxImportantSampleLength(kSampleLength);
  }
  void TearDown() override {
    SetMaxImportantSampleLength(16384);
    DigestDefaults::TearDown();
  }
};

struct Shape {
  const char* name;
  std::function<Request(int n)> make;
};

TEST_F(BoundedRequestTest, LargeRequestsGiveTheSameDigestTagsAndSampleFromBoundedElements) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Shape> shapes = {
      // Sorted arguments: the sequence repeats two names, and names that sort first or
      // carry tags appear only near the end.
      {"insert with late new fields",
       [](int n) {
         Request r{Doc().str("insert", "c").boolean("ordered", true).str("$db", "db"), {}};
         for (int i = 0; i < n; ++i) r.sequence.push_back(Doc().i32("_id", i).i32("b", i));
         r.sequence.push_back(Doc().i32("_id", n).doc("a", Doc().i32("x", 1)));
         r.sequence.push_back(Doc().i32("_id", n + 1).str("comment", "app=web user=bob"));
         return r;
       }},
      // Arguments in document order, cut by max-digest-length; $db and a comment last.
      {"unsorted command cut by the digest length",
       [](int n) {
         Doc d = Doc().i32("ping", 1);
         for (int i = 0; i < n; ++i) d.i32("arg" + std::to_string(i), i);
         d.str("comment", "team=core").str("$db", "db");
         return Request{d, {}};
       }},
      {"long $in list",
       [](int n) {
         Doc items;
         for (int i = 0; i < n; ++i) items.i32(std::to_string(i), i);
         return Request{Doc()
                            .str("find", "c")
                            .doc("filter", Doc().doc("x", Doc().arr("$in", items)))
                            .str("$db", "db"),
                        {}};
       }},
      {"long $or list of documents",
       [](int n) {
         Doc items;
         for (int i = 0; i < n; ++i) items.doc(std::to_string(i), Doc().i32("k", i));
         return Request{
             Doc().str("find", "c").doc("filter", Doc().arr("$or", items)).str("$db", "db"), {}};
       }},
      // A value the text cannot show, far past what is kept: no text, as before.
      {"NaN after the kept part",
       [nan](int n) {
         Doc d = Doc().i32("ping", 1);
         for (int i = 0; i < n; ++i) d.i32("a" + std::to_string(i), i);
         d.dbl("late", nan).str("$db", "db");
         return Request{d, {}};
       }},
  };

  for (const auto& shape : shapes) {
    std::vector<std::size_t> counts;
    for (int n : {3, 400, 1600}) {
      SCOPED_TRACE(std::string(shape.name) + ", n=" + std::to_string(n));
      const Request req = shape.make(n);
      const std::string body = req.bytes();
      auto got = getOpMsgDoc(bson::AsBytes(body));
      ASSERT_TRUE(got.has_value()) << got.error();
      const bson::D whole = req.whole();
      counts.push_back(built(got->elems));

      const QueryDigest want = getQueryFromDoc(&whole, false);
      const QueryDigest have = getQueryFromDoc(&got->elems, false);
      EXPECT_EQ(have.Query, want.Query);
      EXPECT_EQ(have.Truncated, want.Truncated);
      EXPECT_EQ(have.Method, want.Method);
      EXPECT_EQ(have.Collection, want.Collection);
      EXPECT_EQ(have.Tags, want.Tags);

      auto dbOf = [](const bson::D& d) {
        const bson::DocElem* db = nullptr;
        for (const auto& e : d) {
          if (e.Name == "$db" && db == nullptr) db = &e;
        }
        return db == nullptr ? bson::Value() : db->Value;
      };
      EXPECT_EQ(dbOf(got->elems), dbOf(whole));

      const bool find = want.Method == "find";
      const std::string wantText = BsonStringer{whole, {}, want.Collection, {}, find}.String();
      const std::string haveText = BsonStringer{got->elems, {}, want.Collection, {}, find}.String();
      // An event keeps the body, not the elements, and gathers them again to show it.
      const BsonStringer kept{
          .Collection = want.Collection, .Find = find, .OpMsgBody = body, .OpMsgDocs = got->offset};
      EXPECT_EQ(kept.String(), haveText);
      EXPECT_EQ(kept.RawDocuments(), std::string_view(body).substr(5));
      if (haveText != wantText) {
        // Cut where values were left out: the start of the whole text, longer than any
        // sample keeps.
        EXPECT_TRUE(wantText.starts_with(haveText)) << haveText;
        EXPECT_GT(haveText.size(), static_cast<std::size_t>(kSampleLength));
      }
    }
    // Four times the elements, no more built.
    EXPECT_EQ(counts[2], counts[1]) << shape.name;
    const ElementBounds b = CurrentBounds();
    EXPECT_LE(counts[2], b.Prefix + 3 * b.Digest + 8 + b.Elements) << shape.name;
  }
}

TEST_F(BoundedRequestTest, LongStringsDoNotCutWhatTheDigestShows) {
  // The leading documents hold strings far longer than any text keeps; the field that
  // only a late document has is still shown whole, and the text still starts as before.
  Request r{Doc().str("insert", "c").str("$db", "db"), {}};
  const std::string longText(1000, 'x');
  for (int i = 0; i < 400; ++i) r.sequence.push_back(Doc().doc("a", Doc().str("t", longText)));
  r.sequence.push_back(Doc().doc("late", Doc().i32("k", 1).i32("j", 2)));
  const std::string body = r.bytes();
  auto got = getOpMsgDoc(bson::AsBytes(body));
  ASSERT_TRUE(got.has_value()) << got.error();
  const bson::D whole = r.whole();
  SetLevels(DigestLevel::Aggressive, DigestLevel::None);  // the documents are shown too
  const QueryDigest want = getQueryFromDoc(&whole, false);
  EXPECT_EQ(getQueryFromDoc(&got->elems, false).Query, want.Query);
  EXPECT_NE(want.Query.find("late:{j:?, k:?}"), std::string::npos) << want.Query;
  const std::string text = BsonStringer{got->elems, {}, "c", {}, false}.String();
  const std::string wholeText = BsonStringer{whole, {}, "c", {}, false}.String();
  EXPECT_TRUE(wholeText.starts_with(text));
  EXPECT_GT(text.size(), static_cast<std::size_t>(kSampleLength));
}

TEST_F(BoundedRequestTest, InvalidElementsPastTheBoundsStillMakeTheRequestCorrupt) {
  Doc d = Doc().i32("ping", 1);
  for (int i = 0; i < 500; ++i) d.i32("a" + std::to_string(i), i);
  d.elem(0x08, "bad", "\x02").str("$db", "db");
  const std::string body = Request{d, {}}.bytes();
  EXPECT_FALSE(getOpMsgDoc(bson::AsBytes(body)).has_value());
  EXPECT_FALSE(validatorOpMsgReq(bson::AsBytes(body), false).has_value());
}

// A connection decodes every request into the same element storage, written over what
// the request before left there. Whatever came before, the result is that of a fresh
// decode: every pair of these shapes, in both orders, and each after itself. At the
// default bounds these requests are small enough to be built whole, in place.
class ReusedElementsTest : public testing::DigestDefaults {};

// Requests of different shapes, each with something the others lack (a long collection
// name, a sequence section, nested lists, a login, a tag, a document as first value).
std::vector<Request> reusedRequests() {
  Doc items;
  for (int i = 0; i < 5; ++i) items.i32(std::to_string(i), i);
  return {
      {Doc()
           .str("find", "a-collection-with-a-long-name")
           .doc("filter", Doc().i32("a", 1).doc("b", Doc().arr("$in", items)))
           .doc("lsid", Doc().bin("id", 4, std::string(16, '\x07')))
           .str("$db", "db"),
       {}},
      {Doc().str("insert", "c").boolean("ordered", true).str("$db", "db"),
       {Doc().i32("_id", 1).str("v", "a string longer than the inline buffer"),
        Doc().i32("_id", 2).doc("v", Doc().null("x"))}},
      {Doc()
           .str("aggregate", "c")
           .arr("pipeline", Doc()
                                .doc("0", Doc().doc("$match", Doc().regex("a", "^x", "i")))
                                .doc("1", Doc().doc("$group", Doc().str("_id", "$a"))))
           .doc("cursor", Doc())
           .str("$db", "db"),
       {}},
      {Doc().i32("ping", 1).str("$db", "admin"), {}},
      {Doc()
           .i32("hello", 1)
           .doc("speculativeAuthenticate", Doc()
                                               .i32("saslStart", 1)
                                               .str("mechanism", "SCRAM-SHA-256")
                                               .bin("payload", 0, "n,,n=alice,r=ab"))
           .str("$db", "admin"),
       {}},
      {Doc().str("count", "c").str("comment", "app=web").str("$db", "db"), {}},
      // The first request with other values of the same sizes, and with a collection of
      // the same length: a connection matches these against the first by their bytes.
      {Doc()
           .str("find", "a-collection-with-a-long-name")
           .doc("filter", Doc().i32("a", 9).doc("b", Doc().arr("$in", items)))
           .doc("lsid", Doc().bin("id", 4, std::string(16, '\x70')))
           .str("$db", "db"),
       {}},
      {Doc()
           .str("find", "a-collection-with-a-long-nam3")
           .doc("filter", Doc().i32("a", 1).doc("b", Doc().arr("$in", items)))
           .doc("lsid", Doc().bin("id", 4, std::string(16, '\x07')))
           .str("$db", "db"),
       {}},
      // The first request's shape with fewer and shorter values at the same places.
      {Doc()
           .str("find", "c")
           .doc("filter", Doc().i32("a", 2))
           .doc("lsid", Doc().bin("id", 4, "short"))
           .str("$db", "db"),
       {}},
      {Doc()
           .doc("find", Doc().str("nested", "first value is a document"))
           .arr("filter", Doc().str("0", "x").bin("1", 0, "raw bytes"))
           .str("$db", "db"),
       {}},
  };
}

TEST_F(ReusedElementsTest, ElementsWrittenOverAnyEarlierRequestEqualAFreshDecode) {
  const std::vector<Request> requests = reusedRequests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (std::size_t j = 0; j < requests.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " then " + std::to_string(j));
      const std::string first = requests[i].bytes(), second = requests[j].bytes();
      bson::D reused;
      ASSERT_TRUE(getOpMsgDoc(bson::AsBytes(first), reused).has_value());
      ASSERT_TRUE(getOpMsgDoc(bson::AsBytes(second), reused).has_value());
      auto fresh = getOpMsgDoc(bson::AsBytes(second));
      ASSERT_TRUE(fresh.has_value());
      EXPECT_EQ(reused, fresh->elems);
      EXPECT_EQ(reused, requests[j].whole());
    }
  }
}

// The decoder also reads every request into one record, written over the record the
// request before left there (or over a record of another kind): every field comes out as
// from a fresh read.
TEST_F(ReusedElementsTest, RequestRecordWrittenOverAnyEarlierRequestEqualsAFreshOne) {
  const std::vector<Request> requests = reusedRequests();
  std::size_t known = 0;     // requests read from a shape digested just before
  std::size_t repeated = 0;  // of those, requests matched against the one before
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (std::size_t j = 0; j < requests.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " then " + std::to_string(j));
      const std::string first = requests[i].bytes(), second = requests[j].bytes();
      MsgBuffers buffers;
      OpArgs out = opDbCommandreply{.errorCode = "11000"};
      // The first request three times: a connection that found its last shape stored
      // looks the next one up from its bytes first, and keeps the one so found to match
      // the next against.
      for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(validatorOpMsgReq(bson::AsBytes(first), false, buffers, out).has_value());
      if (buffers.repeated.Match(bson::AsBytes(second)) != nullptr) ++repeated;
      ASSERT_TRUE(validatorOpMsgReq(bson::AsBytes(second), false, buffers, out).has_value());
      auto fresh = validatorOpMsgReq(bson::AsBytes(second), false);
      ASSERT_TRUE(fresh.has_value());
      const auto& got = std::get<opQuery>(out);
      const auto& want = std::get<opQuery>(*fresh);
      EXPECT_EQ(got.database, want.database);
      EXPECT_EQ(got.collection, want.collection);
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.args, want.args);
      EXPECT_EQ(got.query, want.query);
      EXPECT_EQ(got.fields, want.fields);
      EXPECT_EQ(got.wrapped, want.wrapped);
      EXPECT_EQ(got.digestTruncated, want.digestTruncated);
      if (got.bdoc.empty() && !want.bdoc.empty()) {
        // Not built: the request's shape was the one digested just before, and the
        // digest came from the cache (every other field is checked above and below).
        ++known;
        std::array<char, 512> a{}, b{};
        const auto firstElems = getOpMsgDoc(bson::AsBytes(first));
        ASSERT_TRUE(firstElems.has_value());
        const std::size_t size = WriteDigestShape(a, firstElems->elems, false, GetLevels());
        EXPECT_NE(size, 0u);
        EXPECT_EQ(std::string_view(a.data(), size),
                  std::string_view(b.data(), WriteDigestShape(b, want.bdoc, false, GetLevels())));
      } else {
        EXPECT_EQ(got.bdoc, want.bdoc);
      }
      EXPECT_EQ(got.bson, want.bson);
      EXPECT_EQ(got.bsonDocs, want.bsonDocs);
      EXPECT_EQ(got.tags, want.tags);
      EXPECT_EQ(got.find, want.find);
    }
  }
  EXPECT_GT(known, 0u);
  EXPECT_GT(repeated, 0u);
}

}  // namespace
}  // namespace qv::mongo
