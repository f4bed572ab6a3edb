// The gob codec: wire forms from Go's published examples, zero-value omission, round
// trips of the link's records, and hostile input that must fail cleanly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/records.h"
#include "sample_fixture.h"

namespace qv::gob {
namespace {

// The loop variable is unsigned because a signed char holding 0xff would be formatted as -1. The
// space after the last byte is popped, so results can be compared with the expected strings; empty
// input gives an empty string.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Reverses hex in steps of three characters, so pairs must be parted by exactly one space. The
// last pair may lack the space after it, but a literal split over source lines needs one at the
// end of each piece, or the following pairs are read out of step.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 3)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(GobWire, NumbersAsGoDocumentsThem) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string want;
  };
  auto u = [](uint64_t v) {
    std::string s;
    PutUint(s, v);
    return s;
  };
  auto i = [](int64_t v) {
    std::string s;
    PutInt(s, v);
    return s;
  };
  auto f = [](double v) {
    std::string s;
    PutFloat(s, v);
    return s;
  };
  // Values up to 127 are one byte; larger ones are a negated byte count and then the bytes,
  // highest first, so 256 is fe (-2) 01 00. A signed number is shifted left by one, with negatives
  // inverted and marked in the low bit: 3 gives 6, and -129 gives 128 * 2 + 1 = 257, or fe 01 01.
  // A float sends its bits with the bytes reversed, which turns 17.0, 0x4031000000000000, into
  // 0x3140.
  for (const Case& c : std::vector<Case>{
           {"uint 0", u(0), "00"},
           {"uint 7", u(7), "07"},
           {"uint 256", u(256), "fe 01 00"},
           {"uint max", u(UINT64_MAX), "f8 ff ff ff ff ff ff ff ff"},
           {"int 3", i(3), "06"},
           {"int -129", i(-129), "fe 01 01"},
           {"int min", i(INT64_MIN), "f8 ff ff ff ff ff ff ff ff"},
           {"float 17", f(17.0), "fe 31 40"},
       }) {
    EXPECT_EQ(hex(c.bytes), c.want) << c.what;
  }
}

// The encoded example of Go's format description: Point{22, 33}, twice.
TEST(GobWire, PointExampleMatchesGo) {
  auto point = StructOf("Point", {{"X", BasicType(Kind::Int)}, {"Y", BasicType(Kind::Int)}});
  Encoder enc;
  std::string out;
  // The first Encode for a type writes two messages. One has length 0x1f = 31 and id ff 81 = -65,
  // where the minus sign marks a definition of type 65. The other has length 7, id ff 82 = 65 and
  // the fields, each led by a delta of 1: 2c is 44, or 22 doubled, and 42 is 66, or 33 doubled.
  ASSERT_TRUE(enc.Encode(point, StructValue{{Value(int64_t{22}), Value(int64_t{33})}}, out));
  EXPECT_EQ(hex(out),
            "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 "
            "01 04 00 00 00 07 ff 82 01 2c 01 42 00");
  out.clear();
  ASSERT_TRUE(enc.Encode(point, StructValue{{Value(int64_t{22}), Value(int64_t{33})}}, out));
  EXPECT_EQ(hex(out), "07 ff 82 01 2c 01 42 00");

  Decoder dec;
  std::string both = unhex(
      "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 "
      "01 04 00 00 00 07 ff 82 01 2c 01 42 00 07 ff 82 01 2c 01 42 00 ");
  std::size_t pos = 0;
  // The first call has to take in the definition before it reaches a value; the second finds only
  // a value message and needs the type that the decoder kept.
  for (int round = 0; round < 2; ++round) {
    auto d = dec.Next(both, pos);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->TypeName, "Point");
    const auto* s = d->value.As<StructValue>();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->Find("X")->As<int64_t>(), 22);
    EXPECT_EQ(*s->Find("Y")->As<int64_t>(), 33);
  }
  EXPECT_EQ(pos, both.size());
  // A top-level non-struct value is a struct of one field: "03 04 00 06" is the int 3.
  pos = 0;
  // Length 3, type id 04 = 2, the delta 00 of a lone value, then 06 for 3. Id 2 is built in and
  // needs no definition.
  auto three = dec.Next(unhex("03 04 00 06 "), pos);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(*three->value.As<int64_t>(), 3);
}

TEST(GobWire, ZeroFieldsAreLeftOutAndFieldDeltasSkipThem) {
  auto t = StructOf("T", {{"A", BasicType(Kind::Int)},
                          {"B", BasicType(Kind::String)},
                          {"C", BasicType(Kind::Bool)},
                          {"D", BasicType(Kind::Float)}});
  Encoder enc;
  std::string defs;
  // Encoding an all-zero struct first moves the type definition into defs, which leaves out with a
  // single value message to compare.
  ASSERT_TRUE(enc.Encode(
      t, StructValue{{Value(int64_t{0}), Value(std::string()), Value(false), Value(0.0)}}, defs));
  std::string out;
  ASSERT_TRUE(enc.Encode(
      t, StructValue{{Value(int64_t{0}), Value(std::string("x")), Value(false), Value(2.0)}}, out));
  // Field 1 (delta 2) = "x", field 3 (delta 2) = 2.0, end.
  EXPECT_EQ(hex(out), "08 ff 82 02 01 78 02 40 00");
  std::string all = defs + out;
  Decoder dec;
  std::size_t pos = 0;
  auto zero = dec.Next(all, pos);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_TRUE(zero->value.As<StructValue>()->Sent.empty());
}

TEST(GobRecords, QuerySamplesRoundTripOnOneStream) {
  Encoder enc;
  std::string stream;
  QuerySample zero;
  // The zero sample stands between two full ones to show that no field leaks from one record into
  // the next. FullSample is called afresh here and in the loop below, so it must return equal
  // contents each time.
  for (const auto& s : {link::test::FullSample(), zero, link::test::FullSample()})
    ASSERT_TRUE(enc.Encode(link::QuerySampleType(), link::ToGob(s), stream));
  Decoder dec;
  std::size_t pos = 0;
  for (const auto& want : {link::test::FullSample(), zero, link::test::FullSample()}) {
    auto d = dec.Next(stream, pos);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->TypeName, "QuerySample");
    auto got = link::QuerySampleFromGob(*d);
    ASSERT_TRUE(got) << got.error();
    link::test::ExpectSame(want, *got);
  }
  EXPECT_EQ(pos, stream.size());
}

TEST(GobRecords, MetricAgentDataMatchesByNameAndChecksKinds) {
  MetricAgentData in{1, "slowOpThresholdMs", "250"};
  Encoder enc;
  std::string stream;
  ASSERT_TRUE(enc.Encode(link::MetricAgentDataType(), link::ToGob(in), stream));
  Decoder dec;
  std::size_t pos = 0;
  auto d = dec.Next(stream, pos);
  ASSERT_TRUE(d) << d.error();
  auto got = link::MetricAgentDataFromGob(*d);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Type, 1);
  EXPECT_EQ(got->Name, "slowOpThresholdMs");
  EXPECT_EQ(got->Value, "250");

  // Records of other shapes, each on a fresh stream.
  struct Case {
    std::string what;
    TypePtr type;
    StructValue value;
    std::string wantError;  // empty: accepted
  };
  auto str = BasicType(Kind::String);
  auto uns = BasicType(Kind::Uint);
  // The first case shows that fields are found by name and not by place, as Type comes second, and
  // that a record without Value is accepted. The last sends 300, a valid uint on the wire but
  // above the 255 that a uint8 can hold.
  for (const Case& c : std::vector<Case>{
           {"extra fields are skipped",
            StructOf("MetricAgentData", {{"Extra", str}, {"Type", uns}, {"Name", str}}),
            {{Value(std::string("x")), Value(uint64_t{1}), Value(std::string("n"))}},
            ""},
           {"no field in common",
            StructOf("Other", {{"Something", BasicType(Kind::Int)}}),
            {{Value(int64_t{7})}},
            "no fields matched"},
           {"wrong kind",
            StructOf("MetricAgentData", {{"Type", str}}),
            {{Value(std::string("1"))}},
            "wrong type"},
           {"type too large for uint8",
            StructOf("MetricAgentData", {{"Type", uns}}),
            {{Value(uint64_t{300})}},
            "out of range"},
       }) {
    Encoder e;
    std::string s;
    ASSERT_TRUE(e.Encode(c.type, c.value, s)) << c.what;
    Decoder dd;
    std::size_t p = 0;
    auto dv = dd.Next(s, p);
    ASSERT_TRUE(dv) << c.what << ": " << dv.error();
    auto r = link::MetricAgentDataFromGob(*dv);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(c.wantError), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

// Streams a broken or hostile peer could send: each must fail with an error, not crash,
// hang or allocate what the stream claims.
TEST(GobDecoder, HostileStreamsFailCleanly) {
  // A valid definition of struct{A int} as id 65, to build on.
  auto t = StructOf("T", {{"A", BasicType(Kind::Int)}});
  Encoder enc;
  std::string def;
  ASSERT_TRUE(enc.Encode(t, StructValue{{Value(int64_t{1})}}, def));
  // The first byte is the whole length prefix as long as the message is shorter than 128 bytes;
  // adding 1 counts the prefix itself.
  def = def.substr(0, static_cast<unsigned char>(def[0]) + 1u);  // the definition message only
  // []string as id 66: SliceT {CommonType{}, Elem: string}.
  std::string sliceDef = unhex("09 ff 83 02 01 00 01 0c 00 00 ");

  struct Case {
    std::string what;
    std::string bytes;
    std::string wantError;
  };
  // Some of the bytes worked out: f8 announces eight length bytes, here holding 2^62, and f7 nine,
  // more than a 64-bit number has. In 04 0c 00 7f 41 a string claims 0x7f = 127 bytes where one is
  // left. A delta of 05 leads from -1 to field 4 of a struct with one field. 1d decodes to -15, a
  // definition for id 15.
  for (const Case& c : std::vector<Case>{
           {"empty stream", "", "EOF"},
           {"huge message length", unhex("f8 40 00 00 00 00 00 00 00 "), "exceeds the limit"},
           {"length prefix of nine bytes", unhex("f7 01 "), "length prefix"},
           {"truncated message", unhex("05 ff 82 01 "), "EOF"},
           {"empty message", unhex("00 "), "empty message"},
           {"unknown type id", unhex("03 ff 90 00 "), "unknown type id"},
           {"type id zero", unhex("02 00 00 "), "invalid type id"},
           {"string count beyond message", unhex("04 0c 00 7f 41 "), "exceeds"},
           {"slice count beyond message", sliceDef + unhex("05 ff 84 00 7f 41 "), "exceeds"},
           {"map count beyond message",
            unhex("0b ff 83 04 01 00 01 0c 01 0c 00 00 ") + unhex("05 ff 84 00 7f 41 "), "exceeds"},
           {"field number out of range", def + unhex("04 ff 82 05 02 "), "out of range"},
           {"duplicate type definition", def + def, "duplicate"},
           {"reserved type id defined", unhex("03 1d 03 00 "), "reserved"},
           {"integer with nine bytes", def + unhex("0c ff 82 01 f7 01 01 01 01 01 01 01 01 "),
            "invalid unsigned integer length"},
           {"extra data after a value", def + unhex("06 ff 82 01 02 00 00 "), "extra data"},
           {"definition naming no kind", unhex("03 ff 83 00 "), "no single kind"},
       }) {
    Decoder dec(Limits{1 << 16});
    std::size_t pos = 0;
    Result<Decoded> r = Err("unset");
    // A stream may hold several messages; read until one fails.
    for (int i = 0; i < 8; ++i) {
      r = dec.Next(c.bytes, pos);
      if (!r) break;
    }
    ASSERT_FALSE(r) << c.what;
    // A stream accepted by mistake would run on to its end and stop with an EOF error, so a
    // failing r is not enough; the text tells the cases apart.
    EXPECT_NE(r.error().find(c.wantError), std::string::npos) << c.what << ": " << r.error();
  }
}

// A type that contains itself may describe values nested without end; the decoder stops
// at its depth limit instead of exhausting the stack.
TEST(GobDecoder, SelfNestingValuesStopAtTheDepthLimit) {
  // The type must exist before the slice that points to it, so its field is added afterwards.
  auto node = std::make_shared<Type>(Type{Kind::Struct, "Node"});
  auto list = SliceOf("[]Node", node);
  node->Fields = {{"Kids", list}};
  Value v = StructValue{{Value()}};
  // Each pass wraps the value in one list and one struct, so 25 passes add 50 levels to the
  // innermost struct. That is over 32 and under 200, but only because lists count too: the 26
  // structs alone would stay within the lower limit.
  for (int i = 0; i < 25; ++i) v = StructValue{{Value(List{{v}})}};
  Encoder enc;
  std::string stream;
  ASSERT_TRUE(enc.Encode(node, v, stream));
  Decoder deep(Limits{1 << 16, 200});
  std::size_t pos = 0;
  EXPECT_TRUE(deep.Next(stream, pos));
  Decoder shallow(Limits{1 << 16, 32});
  pos = 0;
  auto r = shallow.Next(stream, pos);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();
  node->Fields.clear();  // break the cycle so the types are freed
}

// A peer defines a struct with thousands of fields and sends a slice of empty values of
// it: every element is one byte on the wire, and must cost about that much here, not a
// slot for every field of its type.
TEST(GobDecoder, WideTypesCostNoMoreThanTheBytesSent) {
  std::vector<Field> fields;
  for (int i = 0; i < 5000; ++i) fields.push_back({fmt::format("F{}", i), BasicType(Kind::Int)});
  auto wide = StructOf("Wide", std::move(fields));
  auto many = SliceOf("[]Wide", wide);
  List items;
  // Each item is a struct without a single field value. A slot for each of the 5000 fields would
  // turn about 60 KB of input into 60000 * 5000 = 300 million slots.
  items.Items.assign(60000, Value(StructValue{}));
  Encoder enc;
  std::string stream;
  ASSERT_TRUE(enc.Encode(many, Value(std::move(items)), stream));
  Decoder dec(Limits{1 << 17});
  std::size_t pos = 0;
  auto d = dec.Next(stream, pos);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->value.As<List>()->Items.size(), 60000u);
}

TEST(GobDecoder, ManyTypeDefinitionsAreCapped) {
  std::string stream;
  for (int id = 65; id < 65 + 20; ++id) {
    std::string body;
    // The negative id marks a definition. The body is built on its own because its length has to
    // stand in front of it.
    PutInt(body, -id);
    body += unhex("02 01 00 01 0c 00 00 ");  // SliceT {CommonType{}, Elem: string}
    PutUint(stream, body.size());
    stream += body;
  }
  // The third limit is the number of types. The stream defines 20, ids 65 to 84, and carries no
  // value, so without the cap the call would read them all and report EOF instead.
  Decoder dec(Limits{1 << 16, 32, 10});
  std::size_t pos = 0;
  auto r = dec.Next(stream, pos);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("more than 10 types"), std::string::npos) << r.error();
}

TEST(GobEncoder, InterfaceValuesCarryTheirTypeName) {
  QuerySample s;
  s.Plan = "IXSCAN";
  Encoder enc;
  std::string stream;
  ASSERT_TRUE(enc.Encode(link::QuerySampleType(), link::ToGob(s), stream));
  // name "string", type id 6 (int 12), delimited value: singleton delta 0, "IXSCAN".
  EXPECT_NE(hex(stream).find("06 73 74 72 69 6e 67 0c 08 00 06 49 58 53 43 41 4e"),
            std::string::npos)
      << hex(stream);
}

}  // namespace
}  // namespace qv::gob
