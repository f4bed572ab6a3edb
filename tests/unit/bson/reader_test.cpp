/*
 * Tests decoding BSON bytes into values and rendering those values as JSON text. Inputs come from
 * the builder in bson_builder.h, or from bytes damaged by hand. They are decoded into the ordered,
 * map and raw shapes, and the text and errors are compared exactly. The later tests decode under a
 * Budget, which limits what is built while the rest of the input is still checked, and compare the
 * cut text with the text of the whole value.
 */
#include "bson/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bson/json.h"
#include "bson_builder.h"

namespace qv::bson {
namespace {

using testing::Arr;
using testing::Doc;

// None of the twelve bytes is 0, so building the string from a plain literal keeps them all.
const std::string kOid = "\x5f\x3a\x9c\x01\x02\x03\x04\x05\x06\x07\x08\xff";

// Decodes and renders in one step. The prefix of a returned error tells which of the two stages
// failed, so a test can compare one string for either outcome.
std::string render(const std::string& bytes) {
  D d;
  auto n = Unmarshal(bytes, d);
  if (!n) return "decode error: " + n.error();
  auto text = MarshalJSON(d);
  if (!text) return "render error: " + text.error();
  return *text;
}

struct TextCase {
  std::string name;
  // Adds the element "x" to an empty document; the test supplies the frame around it.
  std::function<void(Doc&)> build;
  std::string want;  // the rendered value of the single element "x"
};

TEST(BsonText, EveryKindRendersItsTextForm) {
  // Doubles change to exponent form below 1e-4 and from 1e6 on: 123456.7 stays plain while
  // 1000000.0 becomes 1e+06. An int64 above 2^53 is quoted, as 9007199254740993 is, while negative
  // ones stay numbers. Binary of subtype 2 loses its inner length and is shown as type 0x0; "ab"
  // is too short to hold that length and is kept whole. Trailing zeros of the milliseconds are
  // dropped, so 120 ms is shown as .12.
  const std::vector<TextCase> cases = {
      {"double integral", [](Doc& d) { d.dbl("x", 3.0); }, "3"},
      {"double fraction", [](Doc& d) { d.dbl("x", 1.5); }, "1.5"},
      {"double tenth", [](Doc& d) { d.dbl("x", 0.1); }, "0.1"},
      {"double 1e-4 plain", [](Doc& d) { d.dbl("x", 0.0001); }, "0.0001"},
      {"double 1e-5 exponent", [](Doc& d) { d.dbl("x", 0.00001); }, "1e-05"},
      {"double below 1e6 plain", [](Doc& d) { d.dbl("x", 123456.0); }, "123456"},
      {"double below 1e6 fraction", [](Doc& d) { d.dbl("x", 123456.7); }, "123456.7"},
      {"double 1e6 exponent", [](Doc& d) { d.dbl("x", 1000000.0); }, "1e+06"},
      {"double 1234567", [](Doc& d) { d.dbl("x", 1234567.0); }, "1.234567e+06"},
      {"double large exponent", [](Doc& d) { d.dbl("x", 1e300); }, "1e+300"},
      {"double smallest", [](Doc& d) { d.dbl("x", 5e-324); }, "5e-324"},
      {"double negative", [](Doc& d) { d.dbl("x", -2.25); }, "-2.25"},
      {"double negative zero", [](Doc& d) { d.dbl("x", -0.0); }, "-0"},
      {"string html", [](Doc& d) { d.str("x", "<a>&"); }, R"("\u003ca\u003e\u0026")"},
      {"string escapes", [](Doc& d) { d.str("x", "q\"b\\n\nr\rt\t"); }, R"("q\"b\\n\nr\rt\t")"},
      {"string control bytes", [](Doc& d) { d.str("x", std::string("\x01\x1f\x7f", 3)); },
       "\"\\u0001\\u001f\x7f\""},
      {"string utf8 kept", [](Doc& d) { d.str("x", "caf\xc3\xa9 \xf0\x9f\x98\x80"); },
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"string line separators", [](Doc& d) { d.str("x", "\xe2\x80\xa8\xe2\x80\xa9"); },
       R"("\u2028\u2029")"},
      {"string invalid byte",
       [](Doc& d) {
         // The literal is split because "b" is a hex digit and would otherwise become part of the
         // \xff escape.
         d.str("x",
               "a\xff"
               "b");
       },
       R"("a\ufffdb")"},
      {"string overlong", [](Doc& d) { d.str("x", "\xc0\xaf"); }, R"("\ufffd\ufffd")"},
      {"string cut sequence", [](Doc& d) { d.str("x", "\xe2\x82"); }, R"("\ufffd\ufffd")"},
      {"string surrogate", [](Doc& d) { d.str("x", "\xed\xa0\x80"); }, R"("\ufffd\ufffd\ufffd")"},
      {"string above U+10FFFF", [](Doc& d) { d.str("x", "\xf4\x90\x80\x80"); },
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty document", [](Doc& d) { d.doc("x", Doc()); }, "[]"},
      {"nested document", [](Doc& d) { d.doc("x", Doc().i32("a", 1).str("b", "x")); },
       R"([{"a":1},{"b":"x"}])"},
      {"duplicate names kept in order",
       [](Doc& d) { d.doc("x", Doc().i32("b", 1).i32("a", 2).i32("b", 3)); },
       R"([{"b":1},{"a":2},{"b":3}])"},
      {"array", [](Doc& d) { d.arr("x", Arr().i32(1).doc(Doc().i32("a", 1)).str("s")); },
       R"([1,[{"a":1}],"s"])"},
      {"nested arrays", [](Doc& d) { d.arr("x", Arr().arr(Arr().i32(1)).arr(Arr())); }, "[[1],[]]"},
      {"empty array", [](Doc& d) { d.arr("x", Arr()); }, "[]"},
      {"binary generic", [](Doc& d) { d.bin("x", 0, "abcd"); },
       R"({"$binary":"YWJjZA==","$type":"0x0"})"},
      {"binary empty", [](Doc& d) { d.bin("x", 0, ""); }, R"({"$binary":"","$type":"0x0"})"},
      {"binary uuid", [](Doc& d) { d.bin("x", 4, "abc"); }, R"({"$binary":"YWJj","$type":"0x4"})"},
      {"binary user subtype", [](Doc& d) { d.bin("x", 0x80, "a"); },
       R"({"$binary":"YQ==","$type":"0x80"})"},
      {"binary old with inner length", [](Doc& d) { d.bin("x", 2, Doc::le(5, 4) + "hello"); },
       R"({"$binary":"aGVsbG8=","$type":"0x0"})"},
      {"binary old short", [](Doc& d) { d.bin("x", 2, "ab"); },
       R"({"$binary":"YWI=","$type":"0x0"})"},
      {"undefined", [](Doc& d) { d.undefined("x"); }, R"({"$undefined":true})"},
      {"objectid", [](Doc& d) { d.oid("x", kOid); }, R"({"$oid":"5f3a9c0102030405060708ff"})"},
      {"true", [](Doc& d) { d.boolean("x", true); }, "true"},
      {"false", [](Doc& d) { d.boolean("x", false); }, "false"},
      {"date epoch", [](Doc& d) { d.date("x", 0); }, R"({"$date":"1970-01-01T00:00:00Z"})"},
      {"date trimmed millis", [](Doc& d) { d.date("x", 1614834367120); },
       R"({"$date":"2021-03-04T05:06:07.12Z"})"},
      {"date one milli", [](Doc& d) { d.date("x", 1614834367001); },
       R"({"$date":"2021-03-04T05:06:07.001Z"})"},
      {"date before epoch", [](Doc& d) { d.date("x", -1); },
       R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {"date zero time", [](Doc& d) { d.date("x", -62135596800000); },
       R"({"$date":"0001-01-01T00:00:00Z"})"},
      {"date leap day", [](Doc& d) { d.date("x", 951782400500); },
       R"({"$date":"2000-02-29T00:00:00.5Z"})"},
      {"null", [](Doc& d) { d.null("x"); }, "null"},
      {"regex", [](Doc& d) { d.regex("x", "^a<\"", "i"); },
       R"({"$regex":"^a\u003c\"","$options":"i"})"},
      {"dbpointer", [](Doc& d) { d.dbptr("x", "db.c", kOid); },
       R"({"Namespace":"db.c","Id":{"$oid":"5f3a9c0102030405060708ff"}})"},
      {"code", [](Doc& d) { d.code("x", "f()"); }, R"j({"Code":"f()","Scope":null})j"},
      {"symbol", [](Doc& d) { d.symbol("x", "sym"); }, R"("sym")"},
      {"code with scope",
       [](Doc& d) {
         // The scope is built as b, a and z, c but expected in sorted order as plain objects: a
         // scope is decoded as a map, unlike an ordinary nested document.
         d.codeScope("x", "g()", Doc().i32("b", 1).doc("a", Doc().str("z", "y").i32("c", 2)));
       },
       R"j({"Code":"g()","Scope":{"a":{"c":2,"z":"y"},"b":1}})j"},
      {"int32", [](Doc& d) { d.i32("x", -5); }, "-5"},
      {"timestamp", [](Doc& d) { d.ts("x", (std::uint64_t{0xFFFFFFFF} << 32) | 7); },
       R"({"$timestamp":{"t":4294967295,"i":7}})"},
      {"int64 small", [](Doc& d) { d.i64("x", 42); }, R"({"$numberLong":42})"},
      {"int64 2^53", [](Doc& d) { d.i64("x", 9007199254740992); },
       R"({"$numberLong":9007199254740992})"},
      {"int64 2^53+1", [](Doc& d) { d.i64("x", 9007199254740993); },
       R"({"$numberLong":"9007199254740993"})"},
      {"int64 -(2^53+1)", [](Doc& d) { d.i64("x", -9007199254740993); },
       R"({"$numberLong":-9007199254740993})"},
      {"int64 max", [](Doc& d) { d.i64("x", std::numeric_limits<std::int64_t>::max()); },
       R"({"$numberLong":"9223372036854775807"})"},
      {"int64 min", [](Doc& d) { d.i64("x", std::numeric_limits<std::int64_t>::min()); },
       R"({"$numberLong":-9223372036854775808})"},
      {"decimal128", [](Doc& d) { d.dec128("x", 1, 0x3040000000000000); }, "{}"},
      {"min key", [](Doc& d) { d.minKey("x"); }, R"({"$minKey":1})"},
      {"max key", [](Doc& d) { d.maxKey("x"); }, R"({"$maxKey":1})"},
  };
  for (const auto& c : cases) {
    Doc d;
    c.build(d);
    // The frame is the same for every case: a document with one element, then the newline that
    // MarshalJSON appends.
    EXPECT_EQ(render(d.bytes()), "[{\"x\":" + c.want + "}]\n") << c.name;
  }
}

TEST(BsonText, NamesAreEscapedLikeStrings) {
  // Names go through the same escaping as values, including <, > and &, which plain JSON would
  // allow unescaped.
  EXPECT_EQ(render(Doc().i32("<&>\"", 1).bytes()), "[{\"\\u003c\\u0026\\u003e\\\"\":1}]\n");
  EXPECT_EQ(render(Doc().bytes()), "[]\n");
}

// JSON has no form for these numbers. Decoding accepts them, so the expected prefix is that of the
// rendering stage.
TEST(BsonText, NonFiniteDoublesCannotBeRendered) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : cases) {
    // Deep inside the document, so the error travels up through every level.
    EXPECT_EQ(render(Doc()
                         .doc("a", Doc().arr("b", Arr().add([&](Doc& d, const std::string& k) {
                           // The value sits in array b of document a, so the message has to pass
                           // through both unchanged.
                           d.dbl(k, v);
                         })))
                         .bytes()),
              "render error: " + want);
  }
}

// The wanted text is the exact message, without the stage prefix that render() would add.
struct ErrorCase {
  std::string name;
  std::string bytes;
  std::string want;
};

// Every malformed input goes through the full decode, the check without building and the bounded
// decode, and all three must give the same message. A new case is thus held to agreement between
// them, while the raw decode may accept input whose fault lies inside a value.
TEST(BsonDecode, MalformedInputFailsWithItsError) {
  const std::string corrupted = "Document is corrupted";
  // These are 12 bytes: 4 for the length, 1 for the kind, 2 for the name, 4 for the value and the
  // final 0. The next cases each damage a copy.
  const std::string good = Doc().i32("a", 1).bytes();
  std::string lastNotZero = good;
  lastNotZero.back() = 1;
  std::string tooLong = good;
  // Only the lowest length byte is changed, which is enough while the document stays below 255
  // bytes. It now declares 13 bytes where 12 exist.
  tooLong[0] = char(good.size() + 1);
  std::string zeroInside = Doc().i32("a", 1).bytes();
  // The size is still 12 here, so 14 is declared, and the two bytes appended next make that true.
  // Appending first would declare 16 for 14 bytes and only repeat the previous case.
  zeroInside[0] = char(zeroInside.size() + 2);
  zeroInside += std::string(2, '\0');  // declared length covers bytes after the final 0
  // Most cases break one length or terminator. A string of length 2 holding "ab" fails because the
  // length must count a closing 0, and old binary fails when its inner length says 4 for the five
  // bytes of "hello". The nested boolean 7 shows that an error from an inner document comes out
  // unchanged.
  const std::vector<ErrorCase> cases = {
      {"empty input", "", corrupted},
      {"short length field", std::string("\x05\x00", 2), corrupted},
      {"declared length 4", std::string("\x04\x00\x00\x00", 4), corrupted},
      {"negative length", std::string("\xff\xff\xff\xff\x00", 5), corrupted},
      {"longer than the bytes", tooLong, corrupted},
      {"last byte not 0", lastNotZero, corrupted},
      {"0 before the declared end", zeroInside, corrupted},
      {"unknown kind", Doc().elem(0x14, "a", "").bytes(), "Unknown element kind (0x14)"},
      {"unknown kind 0x80", Doc().elem(0x80, "a", "").bytes(), "Unknown element kind (0x80)"},
      {"boolean 2", Doc().elem(0x08, "a", "\x02").bytes(),
       "encoded boolean must be 1 or 0, found 2"},
      {"name without terminator",
       std::string("\x08\x00\x00\x00\x10"
                   "abc",
                   8) +
           '\0',
       corrupted},
      {"int32 cut", Doc().elem(0x10, "a", "\x01\x02").bytes(), corrupted},
      {"string length 0", Doc().elem(0x02, "a", Doc::le(0, 4)).bytes(), corrupted},
      {"string length past end", Doc().elem(0x02, "a", Doc::le(50, 4) + "ab").bytes(), corrupted},
      {"string without terminator", Doc().elem(0x02, "a", Doc::le(2, 4) + "ab").bytes(), corrupted},
      {"binary negative length", Doc().elem(0x05, "a", Doc::le(0xFFFFFFFF, 4) + "\x00").bytes(),
       corrupted},
      {"binary old inner length wrong", Doc().bin("a", 2, Doc::le(4, 4) + "hello").bytes(),
       corrupted},
      {"objectid short", Doc().elem(0x07, "a", "12345").bytes(), corrupted},
      {"regex without terminator", Doc().elem(0x0B, "a", "abc").bytes(), corrupted},
      {"nested length past parent",
       Doc().elem(0x03, "a", Doc::le(40, 4) + std::string(1, '\0')).i32("b", 1).bytes(), corrupted},
      {"nested error reported", Doc().doc("a", Doc().elem(0x08, "b", "\x07")).bytes(),
       "encoded boolean must be 1 or 0, found 7"},
      {"code with scope total wrong",
       Doc().elem(0x0F, "a", Doc::le(99, 4) + Doc::bsonString("f") + Doc().bytes()).bytes(),
       corrupted},
  };
  for (const auto& c : cases) {
    D d;
    auto r = Unmarshal(c.bytes, d);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // A failed decode must leave the target empty, so that callers don't see half a document.
    EXPECT_TRUE(d.empty()) << c.name;
    // Checking without building, and a bounded decode that builds nothing, refuse the
    // same input with the same error.
    auto checked = Check(AsBytes(c.bytes));
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.want) << c.name;
    Budget none;
    none.PerContainer = 0;
    Value v;
    // Kind 0x03 presents the whole input as the value of a document element, which is the form the
    // bounded decode takes.
    auto bounded = Unmarshal(Raw{0x03, c.bytes}, v, none, Nesting::Ordered);
    ASSERT_FALSE(bounded.has_value()) << c.name;
    EXPECT_EQ(bounded.error(), c.want) << c.name;
    RawD raw;
    auto rr = Unmarshal(c.bytes, raw);
    // The raw shape checks element bounds and kinds but not values inside the bounds.
    if (rr) {
      // If the raw decode succeeds, the faulty element must still be listed, as with the boolean
      // 2, so that decoding it later can report the fault.
      EXPECT_FALSE(raw.empty()) << c.name;
    }
  }
}

// Documents nested `depth` levels deep ({n:{n:{...{leaf:1}}}}), written directly so
// that thousands of levels stay cheap to build.
std::string nested(int depth) {
  // The innermost document takes 15 bytes and has its own closing 0.
  const std::string leaf = Doc().i32("leaf", 1).bytes();
  std::string out;
  for (int level = 1; level < depth; ++level) {
    // Each level around the leaf adds 8 bytes: length 4, kind 1, name 2 and a closing 0. For depth
    // 3 the declared sizes are 31, 23 and then the leaf's 15.
    const std::size_t size = leaf.size() + 8 * static_cast<std::size_t>(depth - level);
    // The explicit length 3 keeps the 0 that ends the name, which a plain literal would lose.
    out += Doc::le(size, 4) + std::string("\x03n\0", 3);
  }
  out += leaf;
  // The closing zeros of all the outer levels come together at the end, one for each level around
  // the leaf.
  out += std::string(static_cast<std::size_t>(depth - 1), '\0');
  return out;
}

TEST(BsonDecode, NestingIsCapped) {
  D d;
  // Exactly kMaxDepth levels are accepted, and one more is refused.
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth), d).has_value());
  auto r = Unmarshal(nested(kMaxDepth + 1), d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kErrTooDeep);
  // Thousands of levels deep: a clean error, not a stack overflow.
  M m;
  // The map shape is tried here, so the cap is seen to hold for it as well as for the ordered one.
  r = Unmarshal(nested(5000), m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kErrTooDeep);
}

TEST(BsonDecode, ReturnsSizeAndIgnoresTrailingBytes) {
  const std::string doc = Doc().str("find", "users").i32("limit", 1).bytes();
  D d;
  auto n = Unmarshal(doc + "trailing", d);
  ASSERT_TRUE(n.has_value());
  // The size returned is that of the document alone, which lets a caller step through documents
  // stored back to back.
  EXPECT_EQ(*n, doc.size());
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Name, "find");
  EXPECT_EQ(std::get<std::string>(d[0].Value), "users");
  EXPECT_EQ(std::get<std::int32_t>(d[1].Value), 1);
}

// A map can hold a name only once, so the later b = 3 replaces b = 1. Documents nested in it, even
// those inside an array, become maps too.
TEST(BsonDecode, MapShapeSortsAndKeepsTheLastDuplicate) {
  const std::string doc = Doc()
                              .i32("b", 1)
                              .doc("a", Doc().i32("z", 1).i32("y", 2))
                              .i32("b", 3)
                              .arr("c", Arr().doc(Doc().i32("k", 1)))
                              .bytes();
  M m;
  ASSERT_TRUE(Unmarshal(doc, m).has_value());
  EXPECT_EQ(std::get<std::int32_t>(m.at("b")), 3);
  EXPECT_TRUE(std::holds_alternative<M>(m.at("a")));
  EXPECT_TRUE(std::holds_alternative<M>(std::get<Array>(m.at("c")).at(0)));
  // Names come out sorted and in one object, where the ordered shape would give an array of
  // single-name objects.
  EXPECT_EQ(*MarshalJSON(Value(m)), R"({"a":{"y":2,"z":1},"b":3,"c":[{"k":1}]})"
                                    "\n");
}

// The raw shape splits a document into elements and leaves their values as bytes, so each one can
// be decoded later or not at all.
TEST(BsonDecode, RawShapeKeepsUndecodedValues) {
  const std::string doc = Doc()
                              .i32("code", 11000)
                              .str("errmsg", "dup")
                              .doc("d", Doc().i32("b", 1).i32("a", 2))
                              .boolean("ok", true)
                              .elem(0x08, "bad", "\x05")
                              .bytes();
  RawD raw;
  auto n = Unmarshal(doc, raw);
  ASSERT_TRUE(n.has_value()) << n.error();
  // The element with the bad boolean counts too, since its single byte lies within bounds.
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[0].Name, "code");
  EXPECT_EQ(raw[0].Value.Kind, 0x10);
  // The data starts after the kind and the name: 11000 is stored as F8 2A 00 00.
  EXPECT_EQ(raw[0].Value.Data, Doc::le(11000, 4));
  // A raw string keeps its length prefix and its closing 0, so it can be decoded without the
  // document around it.
  EXPECT_EQ(raw[1].Value.Data, Doc::bsonString("dup"));

  Value v;
  ASSERT_TRUE(Unmarshal(raw[0].Value, v).has_value());
  EXPECT_EQ(std::get<std::int32_t>(v), 11000);
  ASSERT_TRUE(Unmarshal(raw[2].Value, v).has_value());
  // Without a Nesting argument, a raw document is decoded as a map, so b, a comes out as a, b.
  EXPECT_EQ(*MarshalJSON(v), "{\"a\":2,\"b\":1}\n");
  // A bad value only fails when it is decoded.
  auto bad = Unmarshal(raw[4].Value, v);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "encoded boolean must be 1 or 0, found 5");
  // A value whose bytes are cut short is corrupt, not read past.
  auto cut = Unmarshal(Raw{0x02, raw[1].Value.Data.substr(0, 5)}, v);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "Document is corrupted");
}

// The names follow Go's spelling, and a Value that holds nothing reports "<nil>".
TEST(BsonValue, TypeNames) {
  EXPECT_EQ(TypeName(Value(std::int32_t{1})), "int");
  EXPECT_EQ(TypeName(Value(std::int64_t{1})), "int64");
  EXPECT_EQ(TypeName(Value(std::string("s"))), "string");
  EXPECT_EQ(TypeName(Value(1.0)), "float64");
  EXPECT_EQ(TypeName(Value(D{})), "bson.D");
  EXPECT_EQ(TypeName(Value()), "<nil>");
}

// Each block uses up one limit of a Budget and checks what was built, what was counted as left out
// and how the text of the result ends.
TEST(BsonDecode, BoundedDecodeBuildsAPrefixAndChecksTheRest) {
  Doc items;
  for (int i = 0; i < 10; ++i) items.i32(std::to_string(i), i);
  const std::string list = items.bytes();
  // Decodes the same ten integers, 0 to 9, each time. The budget is taken by reference, so what
  // one call spends is gone for the next.
  auto decodeList = [&](Budget& b, Nesting n = Nesting::Ordered) {
    Value v;
    auto r = Unmarshal(Raw{0x04, list}, v, b, n);
    EXPECT_TRUE(r.has_value()) << r.error();
    return std::get<Array>(v);
  };

  Budget perContainer;
  perContainer.PerContainer = 3;
  // Three elements are built, then a marker takes the place of the other seven. The marker itself
  // doesn't count against the limit, so the array has four entries.
  EXPECT_EQ(decodeList(perContainer),
            (Array{std::int32_t{0}, std::int32_t{1}, std::int32_t{2}, Omitted{7, false}}));
  EXPECT_EQ(perContainer.Omitted, 7u);

  // The element budget is spent across decodes.
  Budget total;
  total.Elements = 12;
  EXPECT_EQ(decodeList(total).size(), 10u);
  // The first decode used 10 of the 12 elements, so 2 remain: this array holds 0, 1 and a marker
  // for the other 8.
  const Array second = decodeList(total);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(second.back(), Value(Omitted{8, false}));

  // Once the nested string bytes are spent, no further element is built.
  Budget bytes;
  bytes.Bytes = 4;
  Value v;
  ASSERT_TRUE(Unmarshal(Raw{0x03, Doc().str("a", "long text").i32("b", 1).bytes()}, v, bytes,
                        Nesting::Ordered));
  // The limit is checked before an element is built, not while building it: "long text" has 9
  // bytes against a limit of 4, yet it is kept whole. The next element is left out though it is
  // only an integer. In an ordered document the marker has an empty name.
  EXPECT_EQ(std::get<D>(v), (D{{"a", Value(std::string("long text"))}, {"", Omitted{1, false}}}));

  // A value left out that the text form cannot show is remembered, so a text rendered
  // from the kept part fails as the whole one would.
  Budget one;
  one.PerContainer = 1;
  const std::string withNaN =
      Doc().i32("0", 1).dbl("1", std::numeric_limits<double>::quiet_NaN()).bytes();
  ASSERT_TRUE(Unmarshal(Raw{0x04, withNaN}, v, one, Nesting::Ordered));
  // The second field of the marker is true because the element left out is a NaN, found while the
  // rest was being checked.
  EXPECT_EQ(std::get<Array>(v).back(), Value(Omitted{1, true}));
  std::string text;
  auto st = AppendJSON(text, v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), kErrOmittedUnrenderable);

  // Otherwise the text stops at the omission: the start of the text of the whole value.
  Budget two;
  two.PerContainer = 2;
  // With a limit of 2 this is 0, 1 and a marker for the other 8.
  const Array cut = decodeList(two);
  std::string partial, whole;
  st = AppendJSON(partial, Value(cut));
  // AppendJSON reports the omission as an error but leaves the text written so far in the string,
  // and that text is what the next checks use.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), kErrOmitted);
  Value full;
  ASSERT_TRUE(Unmarshal(Raw{0x04, list}, full));
  ASSERT_TRUE(AppendJSON(whole, full));
  EXPECT_TRUE(whole.starts_with(partial)) << partial << " / " << whole;
  // The comma before the omitted part is already written, so the text is an exact start of
  // "[0,1,2,...".
  EXPECT_EQ(partial, "[0,1,");

  // A map document keeps what fits and goes without the rest.
  Budget mapBudget;
  mapBudget.PerContainer = 2;
  ASSERT_TRUE(Unmarshal(Raw{0x03, Doc().i32("c", 1).i32("b", 2).i32("a", 3).bytes()}, v, mapBudget,
                        Nesting::Map));
  // A size of 2 shows that no marker was put into the map; the budget's count is what tells that a
  // name is missing.
  EXPECT_EQ(std::get<M>(v).size(), 2u);
  EXPECT_EQ(mapBudget.Omitted, 1u);
}

// The scope of code with scope is a map, which goes without what does not fit: its value
// remembers the cut, so that a text rendered from it stops where the scope starts (or
// fails as the whole one would) instead of showing a scope without some of its names.
TEST(BsonDecode, BoundedScopeEndsTheTextWhereItStarts) {
  struct Case {
    const char* name;
    Doc scope;
    std::size_t perContainer;
    // Counts what was left out at any depth of the scope, as the value itself must report it.
    std::size_t omitted;
    std::string_view error;  // empty: the text is whole
  };
  // In "cut inside" the scope's own single element fits, and it is the document within it that
  // loses r, which still counts as 1. In the last case the element left out is a NaN, so the error
  // is the one the whole text would deserve.
  const Case cases[] = {
      {"fits", Doc().str("a", "s").i32("x", 1), 2, 0, ""},
      {"cut", Doc().str("a", "s").i32("x", 1).i32("y", 2), 2, 1, kErrOmitted},
      {"cut inside", Doc().doc("a", Doc().i32("p", 1).i32("q", 2).i32("r", 3)), 2, 1, kErrOmitted},
      {"a NaN left out",
       Doc().i32("a", 1).i32("b", 2).dbl("n", std::numeric_limits<double>::quiet_NaN()), 2, 1,
       kErrOmittedUnrenderable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer document has two elements, fn and z, which just fit the limit of 2, so any cut
    // happens inside the scope.
    const std::string doc = Doc().codeScope("fn", "f(a)", c.scope).i32("z", 1).bytes();
    Budget budget;
    budget.PerContainer = c.perContainer;
    Value bounded;
    D full;
    ASSERT_TRUE(Unmarshal(Raw{0x03, doc}, bounded, budget, Nesting::Ordered));
    ASSERT_TRUE(Unmarshal(AsBytes(doc), full));
    const auto& js = std::get<JavaScript>(std::get<D>(bounded).front().Value);
    EXPECT_EQ(js.ScopeOmitted, c.omitted);
    std::string part, whole;
    auto st = AppendJSON(part, bounded);
    // The whole text can't be rendered when the scope holds a NaN, so the comparison with it below
    // depends on this result.
    const bool wholeShown = AppendJSON(whole, full).has_value();
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error();
      EXPECT_EQ(part, whole);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
    if (wholeShown) {
      EXPECT_TRUE(whole.starts_with(part)) << part << " / " << whole;
      // The text ends right after the name "Scope", before the opening brace, so a reader can't
      // mistake a partial scope for a complete one.
      EXPECT_TRUE(part.ends_with(R"("Scope":)")) << part;
    }
  }
}

TEST(BsonDecode, ElementWalkVisitsInOrderAndCanStop) {
  const std::string doc = Doc().i32("a", 1).str("b", "x").i32("c", 3).bytes() + "trailing";
  std::vector<std::string> names;
  auto size = ForEachElement(AsBytes(doc), [&](const RawDocElem& e) {
    names.emplace_back(e.Name);
    // Returning false stops the walk after b, so c is not visited.
    return e.Name != "b";
  });
  ASSERT_TRUE(size.has_value()) << size.error();
  // The size is still that of the whole document although the walk stopped early; the 8 is the
  // length of "trailing".
  EXPECT_EQ(*size, doc.size() - 8);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv::bson
