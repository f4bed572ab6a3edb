/*
 * Pins down how MongoDB command documents become digests: the normalised text, the method,
 * collection, args and tags that go with it, the key lists, the method table and the numeric query
 * id. Most tests build a document with Doc and Arr, turn it into a bson::D through decode(), pass
 * it to getQueryFromDoc() or ParseBSON() and compare the outcome with literals. Levels, prefixes,
 * length limit and tag settings are set through free functions and outlive a call, so the fixture
 * puts the defaults back around its tests and the big table does so between rows. The logging
 * tests capture stderr and need their messages not to have been logged earlier in the process,
 * since a repeated text is not logged again.
 */
#include <gmock/gmock.h>

#include <functional>
#include <optional>

#include "digest_test_support.h"
#include "mongo/digest_method_table.h"
#include "mongo/digest_query_id.h"

namespace qv::mongo {
namespace {

using bson::testing::Arr;
using bson::testing::Doc;
using testing::decode;
using testing::DigestDefaults;

// Sixteen bytes, the size of a UUID, stored as binary subtype 4. The content has no influence on
// the expected text because lsid is dropped from the digest.
const std::string kUuid = std::string(16, '\x11');

// Two replacements are at work. A run of hex digits that fills the space between separators
// becomes one "?" and scanning goes on, so "db.c-0a.d" gives "db.?-?.?" while "coll" and "x" stay.
// A digit, space or non-ASCII byte met elsewhere becomes "?" and ends the digest, so "orders2021"
// gives "orders?" and "my coll" gives "my?". The leading "db" and "caf" stay although they are hex
// letters, as no separator comes before them.
TEST(DigestString, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Users", "users"},
      {"orders_2021_05", "orders_?_?"},
      {"log.5f3a9c", "log.?"},
      {"a.b", "a.?"},
      {"user_fb", "user_?"},
      {"a_id", "a_id"},
      {"orders2021", "orders?"},
      {"my coll", "my?"},
      {"_id", "_id"},
      {"__id", "__id"},
      {"__0", "__?"},  // only an underscore as the first byte keeps the flag off
      {"_0", "_?"},    // ... and then a digit ends the digest
      {"$db", "$?"},
      {"$1", "$?"},
      {"$gt", "$gt"},
      {"$clusterTime", "$clustertime"},
      {"a_1x", "a_?"},   // digits before a letter are not a value run
      {"a_bx", "a_bx"},  // hex letters before a letter are part of the word
      {"a_ab12x", "a_ab?"},
      {"a.5 b", "a.?"},  // no second "?" after a replaced run
      {"db.coll-0a.x", "db.coll-?.x"},
      {"db.c-0a.d", "db.?-?.?"},
      {"caf\xc3\xa9", "caf?"},
      {"", ""},
      {"x.", "x."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DigestString(in), want) << in;
}

// Once the output ends in a collapsible prefix, the rest of the name becomes one "?". The setter
// returns the prefixes it accepted. An empty entry is dropped silently, while "abc", which does
// not end in a separator, is dropped with a log line that quotes the whole list.
TEST(DigestString, CollapsiblePrefixes) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SetCollapsiblePrefixes({"tmp_", "", "x."}), (std::vector<std::string>{"tmp_", "x."}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // This name would give the same digest without the prefix, since "abc" is a hex run. The "zz" in
  // the next check is what shows the prefix at work.
  EXPECT_EQ(DigestString("tmp_abc"), "tmp_?");
  // The prefix is looked for at the end of the output so far and not just at the start of the
  // name, so "my_tmp_" triggers it too.
  EXPECT_EQ(DigestString("my_tmp_zz"), "my_tmp_?");
  EXPECT_EQ(DigestString("tmp_"), "tmp_");  // the separator is the last byte
  // "y" is no hex digit and would stay without the prefix. With it, everything after "x." is
  // swallowed, the second separator included.
  EXPECT_EQ(DigestString("x.y.z"), "x.?");

  ::testing::internal::CaptureStderr();
  // One bad entry does not void the list: its neighbours are still accepted, in their given order
  // and case.
  EXPECT_EQ(SetCollapsiblePrefixes({"tmp_", "abc", "Upper_"}),
            (std::vector<std::string>{"tmp_", "Upper_"}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("invalid collapsible prefix in [tmp_ abc Upper_]"));
  // The comparison is with the lowered output, so an upper-case prefix never matches.
  EXPECT_EQ(DigestString("Upper_zz"), "upper_zz");
  // This test does not use the DigestDefaults fixture, so it has to clear the prefixes itself.
  // Otherwise a later plain test that calls DigestString() would still collapse names.
  SetCollapsiblePrefixes({});
}

// Trimming works on UTF-8 characters and not just on ASCII bytes: \xc2\xa0 is the no-break space
// U+00A0 and \xe3\x80\x80 the ideographic space U+3000. Spaces inside the name are kept.
TEST(DigestString, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t users \n"), "users");
  EXPECT_EQ(TrimSpace("\xc2\xa0users\xe3\x80\x80"), "users");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

// One row of the Examples table. The fields from collection on have defaults, so a short row can
// stop early, but rows are positional: one that needs a late field must spell out the empty ones
// before it.
struct DigestCase {
  std::string name;
  Doc doc;
  // Empty when the digest is dropped as a whole, as for an aggregate whose value is a number, a
  // document starting with $msg, or a getMore whose collection element is not a string.
  std::string query;
  // Lowered and without a leading underscore, but not digested: Foo_123 gives "foo_123" here while
  // the text shows "foo_?".
  std::string method;
  // Trimmed, but with its case and digits kept; only the copy inside the query text is digested.
  std::string collection = "";
  // What a method's own extractor takes from the document: the user name for authenticate and
  // saslStart, the cursor ids for killCursors. From the cursors 5, -1 and 7 the result is "5,7",
  // so the negative id is left out.
  std::string args = "";
  std::vector<Tag> tags = {};
  // The method found inside a $query or query wrapper. Method and collection then come from the
  // inner document but the printed arguments from the outer one, which is why the wrapped count
  // shows maxtimems and not its own query.
  std::string wrapped = "";
  // With nullopt the row runs at the fixture's defaults, Aggressive for both.
  std::optional<std::pair<DigestLevel, DigestLevel>> levels = std::nullopt;  // sort, strip
  // Digests the document as the filter of a find and not as a command, so its first key is an
  // ordinary field and does not name the method.
  bool find = false;
};

class ParseBSONTest : public DigestDefaults {};

// In the first row the key "find" names the method and its string value the collection. The fields
// lsid, $clusterTime and $db are dropped, the remaining keys are lowered and sorted at each depth,
// and the values become "?". This gives users.find(filter:{age:{$gt:?}, name:?}, limit:?).
// Top-level duplicates merge into one, as in foo_?(a:?, b:?), whereas those inside a nested
// document stay.
TEST_F(ParseBSONTest, Examples) {
  using L = DigestLevel;
  const Doc lsid = Doc().bin("id", 4, kUuid);
  // The rows with levels show the steps. Strip None prints an insert's documents, Aggressive
  // replaces them with "?", Polite shows the keys of an update entry but nothing below them, and
  // Everything hides even a find's filter. Sort None keeps the document's order, Aggressive sorts
  // a find but leaves isMaster as sent, and Everything sorts isMaster too.
  const std::vector<DigestCase> cases = {
      {"find with stripped session fields",
       Doc()
           .str("find", "Users")
           .doc("filter", Doc().str("name", "x").doc("age", Doc().i32("$gt", 30)))
           .i32("limit", 10)
           .doc("lsid", lsid)
           .doc("$clusterTime", Doc().ts("clusterTime", 1))
           .str("$db", "test"),
       "users.find(filter:{age:{$gt:?}, name:?}, limit:?)", "find", "Users"},
      {"count", Doc().str("count", "Orders").doc("query", Doc().str("status", "A")),
       "orders.count(query:{status:?})", "count", "Orders"},
      {"collection trimmed, digested in the text", Doc().str("count", " Orders_2021 "),
       "orders_?.count()", "count", "Orders_2021"},
      {"no string collection",
       Doc().i32("aggregate", 1).arr("pipeline", Arr().doc(Doc().doc("$match", Doc()))), "", ""},
      {"unknown method", Doc().i32("hello", 1).str("$db", "admin"), "hello()", "hello"},
      {"unknown method sorted and digested",
       Doc().i32("Foo_123", 1).i32("b", 1).i32("a", 1).i32("b", 2), "foo_?(a:?, b:?)", "foo_123"},
      {"known method keeps argument order",
       Doc()
           .i32("isMaster", 1)
           .doc("client", Doc().doc("driver", Doc().str("name", "x")))
           .i32("a", 1),
       "ismaster(client:{driver:{name:?}}, a:?)", "ismaster"},
      {"sort level everything sorts known methods",
       Doc().i32("isMaster", 1).doc("client", Doc().i32("z", 1).i32("y", 1)).i32("a", 1),
       "ismaster(a:?, client:{y:?, z:?})",
       "ismaster",
       "",
       "",
       {},
       "",
       std::pair{L::Everything, L::Aggressive}},
      {"leading underscore", Doc().i32("_isSelf", 1), "isself()", "isself"},
      {"insert strips its documents",
       Doc()
           .str("insert", "c")
           .arr("documents", Arr().doc(Doc().i32("_id", 1)))
           .boolean("ordered", true),
       "c.insert(documents:?, ordered:?)", "insert", "c"},
      {"insert with strip none",
       Doc()
           .str("insert", "c")
           .arr("documents", Arr().doc(Doc().i32("_id", 1)))
           .boolean("ordered", true),
       "c.insert(documents:{_id:?}, ordered:?)",
       "insert",
       "c",
       "",
       {},
       "",
       std::pair{L::Aggressive, L::None}},
      {"document sequence fields sorted and deduplicated",
       Doc()
           .str("insert", "c")
           .boolean("ordered", true)
           .str("$db", "t")
           .i32("_id", 1)
           .i32("a", 1)
           .i32("_id", 2)
           .i32("a", 2),
       "c.insert(_id:?, a:?, ordered:?)", "insert", "c"},
      {"update at strip polite shows one level",
       Doc()
           .str("update", "c")
           .arr("updates", Arr().doc(Doc()
                                         .doc("u", Doc().doc("$set", Doc().i32("b", 1)))
                                         .doc("q", Doc().i32("a", 1)))),
       "c.update(updates:{q:?, u:?})",
       "update",
       "c",
       "",
       {},
       "",
       std::pair{L::Aggressive, L::Polite}},
      {"update at strip none expands and sorts",
       Doc()
           .str("update", "c")
           .arr("updates", Arr().doc(Doc()
                                         .doc("u", Doc().doc("$set", Doc().i32("b", 1)))
                                         .doc("q", Doc().i32("a", 1)))),
       "c.update(updates:{q:{a:?}, u:{$set:{b:?}}})",
       "update",
       "c",
       "",
       {},
       "",
       std::pair{L::Aggressive, L::None}},
      {"troublesome field unsorted at sort none",
       Doc()
           .str("delete", "c")
           .arr("deletes", Arr().doc(Doc().doc("q", Doc().i32("b", 1).i32("a", 1)))),
       "c.delete(deletes:{q:{b:?, a:?}})",
       "delete",
       "c",
       "",
       {},
       "",
       std::pair{L::None, L::None}},
      {"everything stripped",
       Doc().str("find", "c").doc("filter", Doc().i32("a", 1)).i32("limit", 1),
       "c.find(filter:?, limit:?)",
       "find",
       "c",
       "",
       {},
       "",
       std::pair{L::Everything, L::Everything}},
      {"sort none keeps order at every depth",
       Doc().str("find", "c").doc("sort", Doc().i32("b", 1).i32("a", 1)).doc("filter", Doc()),
       "c.find(sort:{b:?, a:?}, filter:{})",
       "find",
       "c",
       "",
       {},
       "",
       std::pair{L::None, L::Aggressive}},
      {"lists: documents shown, the first scalar ends the list",
       Doc()
           .str("find", "c")
           .doc(
               "filter", Doc()
                             .arr("$or", Arr().doc(Doc().i32("b", 1)).doc(Doc().i32("a", 2)))
                             .arr("m", Arr().doc(Doc().i32("a", 1)).i32(5).doc(Doc().i32("b", 1)))
                             .arr("x", Arr().i32(1).i32(2))
                             .arr("e", Arr())),
       "c.find(filter:{$or:{b:?}, {a:?}, e:?, m:{a:?}, ?, x:?})", "find", "c"},
      {"strip set inside documents, not deduplicated",
       Doc()
           .str("find", "c")
           .doc("filter", Doc().i32("$db", 1).i32("lsid", 2).i32("a", 1).i32("a", 2)),
       "c.find(filter:{a:?, a:?})", "find", "c"},
      {"$comment document gives tags",
       Doc()
           .str("find", "c")
           .doc("filter", Doc())
           .doc("$comment", Doc().str("app", "Web1").i32("n", 1)),
       "c.find($comment:?, filter:{})",
       "find",
       "c",
       "",
       {{"app", "web?"}}},
      {"comment string gives tags",
       Doc().str("find", "c").str("comment", "app=web user=bob  x=y=z"),
       "c.find(comment:?)",
       "find",
       "c",
       "",
       {{"app", "web"}, {"user", "bob"}}},
      {"comment of another kind is a plain value", Doc().str("find", "c").i32("comment", 1),
       "c.find(comment:?)", "find", "c"},
      {"$query wrapper",
       Doc()
           .doc("$query", Doc().str("count", "Orders").doc("query", Doc().i32("a", 1)))
           .doc("$readPreference", Doc().str("mode", "p"))
           .i32("maxTimeMS", 5),
       "orders.count(maxtimems:?)",
       "count",
       "Orders",
       "",
       {},
       "count"},
      {"nested wrappers",
       Doc().doc("query", Doc().doc("$query", Doc().str("find", "c"))),
       "c.find()",
       "find",
       "c",
       "",
       {},
       "find"},
      {"empty wrapper is an unknown method", Doc().doc("$query", Doc()), "$query()", "$query"},
      {"$msg", Doc().i32("$msg", 1).i32("a", 1), "", ""},
      {"getMore takes the collection element",
       Doc().i64("getMore", 123).str("collection", " c ").i32("batchSize", 10),
       "c.getmore(batchsize:?)", "getmore", "c"},
      {"getMore without collection", Doc().i64("getMore", 123).i32("collection", 1), "", ""},
      {"killCursors", Doc().str("killCursors", "c").arr("cursors", Arr().i64(5).i64(-1).i64(7)),
       "c.killcursors(cursors:?)", "killcursors", "c", "5,7"},
      {"authenticate",
       Doc().i32("authenticate", 1).str("user", " bob ").str("mechanism", "MONGODB-X509"),
       "authenticate(user:?, mechanism:?)", "authenticate", "", "bob"},
      {"saslStart",
       Doc()
           .i32("saslStart", 1)
           .str("mechanism", "SCRAM-SHA-256")
           .str("payload", "n,,n=alice,r=abc"),
       "saslstart(mechanism:?, payload:?)", "saslstart", "", "alice"},
      {"find mode sorts the whole document",
       Doc().doc("b", Doc().i32("y", 1).i32("x", 1)).i32("a", 1).str("$db", "x"),
       "find(a:?, b:{x:?, y:?})",
       "find",
       "",
       "",
       {},
       "",
       std::nullopt,
       true},
      {"find mode at sort none",
       Doc().i32("b", 1).i32("a", 1),
       "find(b:?, a:?)",
       "find",
       "",
       "",
       {},
       "",
       std::pair{L::None, L::Aggressive},
       true},
  };
  for (const auto& c : cases) {
    // The levels must be set before the call, as getQueryFromDoc() takes none and works with the
    // current setting.
    if (c.levels) SetLevels(c.levels->first, c.levels->second);
    const bson::D doc = decode(c.doc);
    const QueryDigest q = getQueryFromDoc(&doc, c.find);
    EXPECT_EQ(q.Query, c.query) << c.name;
    EXPECT_EQ(q.Method, c.method) << c.name;
    EXPECT_EQ(q.Collection, c.collection) << c.name;
    EXPECT_EQ(q.Args, c.args) << c.name;
    EXPECT_EQ(q.Tags, c.tags) << c.name;
    EXPECT_EQ(q.Wrapped, c.wrapped) << c.name;
    // No row comes near the 2048 byte limit, so a set flag would mean that the parser met a value
    // it could not handle.
    EXPECT_FALSE(q.Truncated) << c.name;
    // SetUp() runs once for the whole table, so without this call a row's levels would carry over
    // into the rows after it.
    restore();
  }
}

// When the extractor of a known method cannot get its args, the whole digest is given up: text,
// method and args come back empty and the reason goes to the log.
TEST_F(ParseBSONTest, ExtractorFailuresDropTheDigest) {
  // A SCRAM payload is split at commas and a PLAIN one at zero bytes. "n,,n=alice" fails with
  // three parts. "n,a=x,n=alice,r=abc" has four, as many as the accepted "n,,n=alice,r=abc", but
  // its second part is not empty; the message gives just the count. Payloads with zero bytes need
  // the explicit length, as a string built from the bare literal would stop at the first zero.
  const std::vector<std::pair<Doc, std::string>> cases = {
      {Doc().str("killCursors", "c"), "no cursors"},
      {Doc().str("killCursors", "c").i64("cursors", 1), "cursors type int64"},
      {Doc().str("killCursors", "c").arr("cursors", Arr().i64(1).i32(2)), "cursor type int"},
      {Doc().i32("authenticate", 1), "no user"},
      {Doc().i32("authenticate", 1).i32("user", 5), "user type int"},
      {Doc().i32("saslStart", 1), "no mechanism"},
      {Doc().i32("saslStart", 1).i32("mechanism", 1), "unsupported mechanism type int"},
      {Doc().i32("saslStart", 1).str("mechanism", "PLAIN"), "PLAIN with no payload"},
      {Doc().i32("saslStart", 1).str("mechanism", "PLAIN").i32("payload", 1),
       "PLAIN with payload type int"},
      {Doc()
           .i32("saslStart", 1)
           .str("mechanism", "SCRAM-SHA-256")
           .str("payload", "n,a=x,n=alice,r=abc"),
       "SCRAM-SHA-256 with 4 parts"},
      {Doc().i32("saslStart", 1).str("mechanism", "SCRAM-SHA-1").str("payload", "n,,n=alice"),
       "SCRAM-SHA-1 with 3 parts"},
      {Doc()
           .i32("saslStart", 1)
           .str("mechanism", "PLAIN")
           .bin("payload", 0, std::string("\0bob\0secret", 11)),
       "PLAIN with 3 parts"},
      {Doc()
           .i32("saslStart", 1)
           .str("mechanism", "PLAIN")
           .bin("payload", 0, std::string("a\0b\0c\0d", 7)),
       "PLAIN with 4 parts"},
      {Doc().i32("saslStart", 1).str("mechanism", "GSSAPI").str("payload", ""),
       "unsupported mechanism GSSAPI"},
  };
  for (const auto& [doc, err] : cases) {
    const bson::D d = decode(doc);
    // Filled beforehand to show that a failure also wipes what the caller's buffer held.
    std::string buf = "previous";
    ::testing::internal::CaptureStderr();
    const DigestResult r = ParseBSON(d, buf, false);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(buf, "") << err;
    EXPECT_EQ(r.Method, "") << err;
    EXPECT_EQ(r.Args, "") << err;
    // Logged once per distinct text: the first run of each case logs it.
    EXPECT_THAT(logged, ::testing::HasSubstr("err=" + err)) << err;
    ::testing::internal::CaptureStderr();
    // The same failure again has to stay silent. The memory of logged texts is not reset by
    // restore(), so a text logged earlier in the process would make the check on the first run
    // fail.
    ParseBSON(d, buf, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << err;
  }
}

// The payloads are binary here, whereas the saslStart row in Examples uses a string; both are
// read. From "n,,n= carol ,r=x" the third part gives the name after "n=", trimmed to "carol". The
// SCRAM payload "xxx" yields the fixed word "censored" and no error. PLAIN accepts two parts, name
// and password, as well as three with the name given twice.
TEST_F(ParseBSONTest, SaslUserNames) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"SCRAM-SHA-1", "n,,n= carol ,r=x", "carol"},
      {"SCRAM-SHA-256", "xxx", "censored"},
      {"PLAIN", std::string("dave\0secret", 11), "dave"},
      {"PLAIN", std::string("erin\0erin\0secret", 16), "erin"},
  };
  for (const auto& [mech, payload, user] : cases) {
    const bson::D d =
        decode(Doc().i32("saslStart", 1).str("mechanism", mech).bin("payload", 0, payload));
    EXPECT_EQ(getQueryFromDoc(&d, false).Args, user) << mech;
  }
}

TEST_F(ParseBSONTest, UnknownMethodLoggedOnce) {
  // No other test here uses this name. An earlier digest of it would already have used up its one
  // log line.
  const bson::D d = decode(Doc().i32("someNewCommand", 1));
  ::testing::internal::CaptureStderr();
  getQueryFromDoc(&d, false);
  getQueryFromDoc(&d, false);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, ::testing::HasSubstr("Unknown method \"somenewcommand\""));
  // The first and the last occurrence at the same position mean that both calls together logged
  // the message exactly once.
  EXPECT_EQ(logged.find("Unknown method"), logged.rfind("Unknown method"));
}

// Null and empty differ: a null document gives the fixed text "corrupt query", while an empty one
// is valid and gives "{}" with method "other", or "find()" in find mode.
TEST_F(ParseBSONTest, WrappersAndEmptyDocuments) {
  EXPECT_EQ(getQueryFromDoc(nullptr, false).Query, "corrupt query");
  const bson::D empty;
  const QueryDigest cmd = getQueryFromDoc(&empty, false);
  EXPECT_EQ(cmd.Query, "{}");
  EXPECT_EQ(cmd.Method, "other");
  const QueryDigest find = getQueryFromDoc(&empty, true);
  EXPECT_EQ(find.Query, "find()");
  EXPECT_EQ(find.Method, "find");

  const std::string bytes = Doc().str("count", "c").bytes();
  // The document's own length prefix decides where it ends. The four bytes of "tail" are ignored,
  // and Size reports the document and not the buffer.
  const QueryDigest q = getQuery(bson::AsBytes(bytes + "tail"), false);
  EXPECT_EQ(q.Query, "c.count()");
  EXPECT_EQ(q.Size, bytes.size());
  // Six bytes hold the length prefix but not the document it announces, so decoding fails and Size
  // is 0.
  const QueryDigest bad = getQuery(bson::AsBytes(bytes.substr(0, 6)), false);
  EXPECT_EQ(bad.Query, "corrupt query");
  EXPECT_EQ(bad.Size, 0u);
}

// The full text has 15 bytes. A limit of 15 keeps it whole, 14 loses the closing bracket and sets
// the flag, and 5 leaves "c.fin". The method is reported in full however short the text gets.
TEST_F(ParseBSONTest, MaxDigestLength) {
  const bson::D d = decode(Doc().str("find", "c").i32("limit", 1));  // c.find(limit:? + ")"
  const std::string full = "c.find(limit:?)";
  // The limits 0, -1 and 70000 do not cut anything here.
  const std::vector<std::tuple<std::int64_t, std::string, bool>> cases = {
      {static_cast<std::int64_t>(full.size()), full, false},
      {static_cast<std::int64_t>(full.size() - 1), "c.find(limit:?",
       true},  // exactly the length before ")"
      {5, "c.fin", true},
      {0, full, false},
      {-1, full, false},
      {70000, full, false},
  };
  for (const auto& [max, want, truncated] : cases) {
    SetMaxDigestLength(max);
    const QueryDigest q = getQueryFromDoc(&d, false);
    EXPECT_EQ(q.Query, want) << max;
    EXPECT_EQ(q.Truncated, truncated) << max;
    EXPECT_EQ(q.Method, "find") << max;
  }
  SetMaxDigestLength(-1);
  // A negative limit selects 65000 and not the 2048 that the fixture sets.
  EXPECT_EQ(MaxDigestLength(), 65000u);
  SetMaxDigestLength(100);
  EXPECT_EQ(MaxDigestLength(), 100u);
}

TEST_F(ParseBSONTest, UnexpectedValueKindMarksTruncated) {
  // A map document never comes out of an ordered decode; code building one by hand
  // gets "..." and empty results rather than a wrong digest.
  bson::D d;
  d.push_back({"find", std::string("c")});
  d.push_back({"filter", bson::M{{"a", std::int32_t{1}}}});
  const QueryDigest q = getQueryFromDoc(&d, false);
  // What was written before the bad value stays; the dots stand in for the value, and no closing
  // bracket follows.
  EXPECT_EQ(q.Query, "c.find(filter:...");
  EXPECT_TRUE(q.Truncated);
  EXPECT_EQ(q.Method, "");
}

// The first delimiter stands between name and value, the second between tags. With the default "=
// " the comment splits into "App=Web1", which gives app and "web?", and "k:v", which has no "="
// and gives no tag.
TEST_F(ParseBSONTest, TagSettings) {
  const bson::D d = decode(Doc().str("find", "c").str("comment", "App=Web1 k:v"));
  EXPECT_EQ(getQueryFromDoc(&d, false).Tags, (std::vector<Tag>{{"app", "web?"}}));

  SetTagDigesters([](std::string_view s) { return "n-" + std::string(s); },
                  [](std::string_view s) { return s == "Web1" ? std::string() : std::string(s); });
  SetTagDelimiters(": ");
  // With ":" as first delimiter the roles swap: "App=Web1" no longer splits, and "k:v" gives the
  // name "k", which the name digester turns into "n-k".
  EXPECT_EQ(getQueryFromDoc(&d, false).Tags, (std::vector<Tag>{{"n-k", "v"}}));

  // Settings of zero, one and three characters turn tag extraction off, in contrast to the
  // two-character settings above.
  for (const char* delims : {"", "=", "= ;"}) {
    SetTagDelimiters(delims);
    EXPECT_TRUE(getQueryFromDoc(&d, false).Tags.empty()) << delims;
  }
}

// A key list holds just the top-level keys, each trimmed and digested: " A_1 " becomes "a_?", and
// the "z" inside "c" does not show. The second argument asks for sorted keys; without it they keep
// the document's order.
TEST_F(ParseBSONTest, KeyLists) {
  const bson::D d = decode(Doc().i32("b", 1).i32(" A_1 ", 2).doc("c", Doc().i32("z", 1)));
  EXPECT_EQ(getDocumentFromDoc(&d, false), "[b,a_?,c]");
  EXPECT_EQ(getDocumentFromDoc(&d, true), "[a_?,b,c]");
  EXPECT_EQ(getDocumentFromDoc(nullptr, true), "corrupt doc");
  const bson::D empty;
  // An empty document gives an empty text and not "[]".
  EXPECT_EQ(getDocumentFromDoc(&empty, true), "");

  const std::string bytes = Doc().i32("x", 1).bytes();
  const KeyList k = getDocument(bson::AsBytes(bytes), true);
  EXPECT_EQ(k.Text, "[x]");
  EXPECT_EQ(k.Size, bytes.size());
  // The length prefix says 3, less than the five bytes that the smallest BSON document takes, so
  // it is refused.
  const KeyList bad = getDocument(bson::AsBytes(std::string_view("\x03\0\0\0", 4)), true);
  EXPECT_EQ(bad.Text, "corrupt doc");
  EXPECT_EQ(bad.Size, 0u);
}

TEST(MethodTable, Rows) {
  // Pins the size of the table: adding or removing a row means changing this number too.
  EXPECT_EQ(MethodTable().size(), 186u);
  for (const auto& [name, desc] : MethodTable()) {
    // Lookup is case-sensitive, as the "Find" check below shows, so a row with a capital letter
    // could not be found by a lowered method name.
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    (void)desc;
  }
  const auto* find = LookupMethod("find");
  // Stops the test if the row is missing, because the next line dereferences the pointer.
  ASSERT_NE(find, nullptr);
  EXPECT_TRUE(find->HasCollection && find->ItsAfind);
  EXPECT_EQ(LookupMethod("findandmodify")->TroublesomeField, "update");
  EXPECT_TRUE(LookupMethod("replsetgetstatus")->IgnoreWarnings);
  // The first value of a getMore is the cursor id, so the collection has to be read from another
  // element; this entry marks a method that does so.
  EXPECT_NE(LookupMethod("getmore")->Coll, nullptr);
  EXPECT_TRUE(LookupMethod("indexstats")->HasCollection);
  EXPECT_FALSE(LookupMethod("mapreduce.shardedfinish")->HasCollection);
  // A method without a row is still digested, as an unknown one: see the "hello()" row in
  // ParseBSONTest.Examples.
  EXPECT_EQ(LookupMethod("hello"), nullptr);
  EXPECT_EQ(LookupMethod("Find"), nullptr);
}

// The id depends on nothing but the digest text, so any change to how a digest is written gives
// the same command a new id. These constants catch a change in hash, byte order or width.
TEST(QueryId, FirstEightBytesOfMd5BigEndian) {
  EXPECT_EQ(QueryId(""), 0xd41d8cd98f00b204u);
  EXPECT_EQ(QueryId("users.find(filter:{age:{$gt:?}, name:?}, limit:?)"), 0xd0b8165f339b6111u);
  EXPECT_EQ(FormatQueryId(QueryId("malformed query")), "d4b19dbe58d566ca");
  // Leading zeros are kept, which makes the printed id sixteen digits wide even for small values.
  EXPECT_EQ(FormatQueryId(0x1), "0000000000000001");
}

}  // namespace
}  // namespace qv::mongo
