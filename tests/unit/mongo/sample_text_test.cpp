/*
 * Checks the text and the raw copy made from a captured MongoDB command, both produced by
 * BsonStringer. A stringer takes its command from one of three sources here: decoded elements, the
 * bytes of a legacy command, or an OP_MSG body with the offset of its first document. String() is
 * compared with exact expected texts, and CensoredRawDocuments() with expected bytes, so a change
 * in element order, quoting or masking shows up as a mismatch. Input that cannot be read or shown
 * must give an empty string from both.
 */
#include "mongo/sample_text.h"

#include <gmock/gmock.h>

#include <cmath>

#include "digest_test_support.h"

namespace qv::mongo {
namespace {

using bson::testing::Arr;
using bson::testing::Doc;
using testing::decode;

// Encodes a length the way BSON and OP_MSG store it, lowest byte first: 300 becomes 2c 01 00 00.
// Bits above the 32nd are dropped.
std::string le32(std::size_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

struct SampleCase {
  std::string name;
  Doc doc;
  // Printed before the method name. When empty, a find falls back on its first string value, while
  // other commands start with the method, as in ping(...).
  std::string collection;
  // Name of the command inside a $query wrapper, printed as the method in place of "$query".
  std::string wrapped;
  // When false, the first element supplies the method name and is left out of the arguments. When
  // true, it stays among them, so {find: "users"} appears inside users.find(...).
  bool find;
  std::string want;
};

class BsonStringerTest : public testing::DigestDefaults {};

TEST_F(BsonStringerTest, SampleTexts) {
  // Nested documents are expected as arrays of one-key objects, which keeps the received order:
  // {z: 1, y: 2} gives [{"z":1},{"y":2}], and an empty document gives []. A command's sole string
  // element becomes its quoted argument, unless it is blank.
  const std::vector<SampleCase> cases = {
      {"command with collection",
       Doc().str("count", "users").doc("query", Doc().i32("a", 1)).str("$db", "test"), "users", "",
       false, R"(users.count({"query":[{"a":1}]},{"$db":"test"}))"},
      {"find renders every element", Doc().str("find", "users").doc("filter", Doc().i32("a", 1)),
       "users", "", true, R"(users.find({"find":"users"},{"filter":[{"a":1}]}))"},
      {"find without collection takes the first string",
       Doc().str("find", "users").doc("filter", Doc()), "", "", true,
       R"(users.find({"find":"users"},{"filter":[]}))"},
      {"order as received at every depth",
       Doc()
           .str("find", "c")
           .doc("filter", Doc().i32("b", 1).doc("a", Doc().i32("z", 1).i32("y", 2))),
       "c", "", true, R"(c.find({"find":"c"},{"filter":[{"b":1},{"a":[{"z":1},{"y":2}]}]}))"},
      {"single string element quoted", Doc().str("buildInfo", "a\"b\\"), "", "", false,
       R"(buildInfo("a\"b\\"))"},
      {"single blank string element", Doc().str("buildInfo", "  "), "", "", false, "buildInfo()"},
      {"no collection, several elements", Doc().i32("ping", 1).str("$db", "admin"), "", "", false,
       R"(ping({"$db":"admin"}))"},
      {"wrapped command renamed",
       Doc().doc("$query", Doc().str("count", "c")).doc("$readPreference", Doc().str("mode", "p")),
       "c", "count", false, R"(c.count({"$readPreference":[{"mode":"p"}]}))"},
      {"wrapped find keeps the wrapper", Doc().doc("$query", Doc().i32("a", 1)), "c", "find", true,
       R"(c.find({"$query":[{"a":1}]}))"},
      {"getMore drops its collection element",
       Doc().i64("getMore", 5).str("collection", "c").i32("batchSize", 2), "c", "", false,
       R"(c.getMore({"batchSize":2}))"},
      {"PLAIN password not shown",
       Doc()
           .i32("saslStart", 1)
           .str("mechanism", "PLAIN")
           .bin("payload", 0, std::string("\0bob\0pw", 7))
           .str("$db", "admin"),
       "", "", false, R"(saslStart({"mechanism":"PLAIN"},{"payload":"xxx"},{"$db":"admin"}))"},
      {"login inside the handshake not shown",
       Doc()
           .i32("isMaster", 1)
           .doc("speculativeAuthenticate", Doc()
                                               .i32("saslStart", 1)
                                               .str("mechanism", "PLAIN")
                                               .bin("payload", 0, std::string("\0bob\0pw", 7)))
           .str("$db", "admin"),
       "", "", false, R"(isMaster({"speculativeAuthenticate":"xxx"},{"$db":"admin"}))"},
      {"createUser password not shown",
       Doc().str("createUser", "bob").str("pwd", "secret").arr("roles", Arr()), "", "", false,
       R"(createUser({"pwd":"xxx"},{"roles":[]}))"},
  };
  for (const auto& c : cases) {
    BsonStringer s{
        .BsonD = decode(c.doc), .Collection = c.collection, .Wrapped = c.wrapped, .Find = c.find};
    EXPECT_EQ(s.String(), c.want) << c.name;
    // The raw bytes kept by the legacy validators give the same text.
    BsonStringer raw{
        .BsonBin = c.doc.bytes(), .Collection = c.collection, .Wrapped = c.wrapped, .Find = c.find};
    EXPECT_EQ(raw.String(), c.want) << c.name;
  }
}

// The raw copy sent with a sample hides what the text hides, as valid BSON: each
// credential becomes the string "xxx", everything else is kept byte for byte, and bytes
// after the command document (a legacy command's metadata, further OP_MSG sections) are
// kept as they are.
TEST_F(BsonStringerTest, RawCopyHidesCredentials) {
  // The explicit length is needed because the password follows zero bytes, where construction from
  // a plain literal would stop.
  const std::string plain = std::string("\0bob\0hunter2", 13);
  const std::string after = Doc().str("meta", "data").bytes();
  struct Case {
    std::string name;
    Doc doc;
    Doc want;  // the censored command document; the input itself when nothing is hidden
  };
  // A masked value changes type as well as content: binary payloads and the whole
  // speculativeAuthenticate document become strings. The last two rows guard against masking too
  // much, since pwd is a credential in createUser and updateUser but plain data in a find.
  const std::vector<Case> cases = {
      {"createUser pwd",
       Doc().str("createUser", "bob").str("pwd", "hunter2").arr("roles", Arr()).str("$db", "a"),
       Doc().str("createUser", "bob").str("pwd", "xxx").arr("roles", Arr()).str("$db", "a")},
      {"updateUser pwd, any case of the command",
       Doc().str("UpdateUser", "bob").str("pwd", "hunter2"),
       Doc().str("UpdateUser", "bob").str("pwd", "xxx")},
      {"PLAIN saslStart payload",
       Doc().i32("saslStart", 1).str("mechanism", "PLAIN").bin("payload", 0, plain),
       Doc().i32("saslStart", 1).str("mechanism", "PLAIN").str("payload", "xxx")},
      {"saslContinue payload",
       Doc().i32("saslContinue", 1).i32("conversationId", 1).bin("payload", 0, "c=biws,p=proof"),
       Doc().i32("saslContinue", 1).i32("conversationId", 1).str("payload", "xxx")},
      {"login inside the handshake",
       Doc()
           .i32("hello", 1)
           .doc("speculativeAuthenticate", Doc().i32("saslStart", 1).bin("payload", 0, plain)),
       Doc().i32("hello", 1).str("speculativeAuthenticate", "xxx")},
      {"legacy command wrapped in $query",
       Doc()
           .doc("$query", Doc().str("createUser", "bob").str("pwd", "hunter2"))
           .doc("$readPreference", Doc().str("mode", "primary")),
       Doc()
           .doc("$query", Doc().str("createUser", "bob").str("pwd", "xxx"))
           .doc("$readPreference", Doc().str("mode", "primary"))},
      {"pwd of another command is data", Doc().str("find", "c").str("pwd", "kept"),
       Doc().str("find", "c").str("pwd", "kept")},
      {"nothing to hide", Doc().str("insert", "c").str("$db", "d"),
       Doc().str("insert", "c").str("$db", "d")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing document has to be told apart by the length at the start of the command
    // document. Replacing "hunter2" with "xxx" shortens the command by 4 bytes, so that length,
    // and the one of an enclosing $query, must be rewritten to equal `want`.
    BsonStringer legacy{.BsonBin = c.doc.bytes() + after};
    EXPECT_EQ(legacy.CensoredRawDocuments(), c.want.bytes() + after);
    // An OP_MSG body: flag bits, the body section, then a document sequence.
    const std::string seq =
        std::string(1, '\x01') + le32(4 + 2 + after.size()) + "d" + std::string(1, '\0') + after;
    // Four flag bytes and the section's kind byte come before the command document, hence offset
    // 5. The size in `seq` counts itself (4), the identifier "d" with its zero byte (2) and the 20
    // bytes of `after`, 26 in total, but not the kind byte in front of it.
    BsonStringer msg{.OpMsgBody = std::string(4, '\0') + std::string(1, '\0') + c.doc.bytes() + seq,
                     .OpMsgDocs = 5};
    const std::string censored = msg.CensoredRawDocuments();
    // Output starts at the command document, without flag bits or the first kind byte, while the
    // later section keeps its own header.
    EXPECT_EQ(censored, c.want.bytes() + seq);
    // Independent of the table, so a `want` that itself held the password would still fail.
    EXPECT_EQ(censored.find("hunter2"), std::string::npos);
    EXPECT_EQ(censored.find(std::string("bob\0hunter", 10)), std::string::npos);
  }
  // Bytes that are no document cannot be checked, so they are not passed on.
  BsonStringer broken{.BsonBin = std::string("\x0c\0\0\0garbage", 11)};
  // The length field claims 12 bytes, but 11 are present: 4 for the field and 7 of text.
  EXPECT_EQ(broken.CensoredRawDocuments(), "");
}

TEST_F(BsonStringerTest, DigestDoesNotReorderTheSample) {
  // The filter arrives as b, a, so sorted and received order can be told apart.
  const bson::D doc = decode(Doc().str("find", "c").doc("filter", Doc().i32("b", 1).i32("a", 1)));
  BsonStringer s{.BsonD = doc, .Collection = "c", .Find = true};
  // Must run before String(): it gets a pointer to the stringer's own elements, so sorting them in
  // place for the digest would change the text checked next.
  EXPECT_EQ(getQueryFromDoc(&s.BsonD, false).Query, "c.find(filter:{a:?, b:?})");
  EXPECT_EQ(s.String(), R"(c.find({"find":"c"},{"filter":[{"b":1},{"a":1}]}))");
}

TEST_F(BsonStringerTest, NothingToShow) {
  EXPECT_EQ(BsonStringer{}.String(), "");
  // A valid document with no elements has no method name to print.
  EXPECT_EQ((BsonStringer{.BsonBin = Doc().bytes()}).String(), "");
  EXPECT_EQ((BsonStringer{.BsonBin = std::string("\x0c\0\0\0garbage", 11)}).String(), "");

  ::testing::internal::CaptureStderr();
  // NaN has no JSON form, so the whole text is given up, not just the element x. The error is
  // written while String() runs, which is why capturing starts beforehand.
  BsonStringer nan{.BsonD = decode(Doc().str("find", "c").dbl("x", std::nan(""))), .Find = true};
  EXPECT_EQ(nan.String(), "");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("MarshalJSON failed: json: unsupported value: NaN"));
}

}  // namespace
}  // namespace qv::mongo
