#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include "digest_test_support.h"
#include "mongo/digest_string.h"
#include "mongo/wire_framing.h"
#include "wire_support.h"

using namespace qv::mongo;
using namespace qv::mongo::testing;
using qv::bson::testing::Arr;
using qv::tcp::Offset;
using qv::tcp::TcpReader;

namespace {

class GetMsgTest : public DigestDefaults {};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs GetMsg over `data` delivered as one packet.
std::expected<mongoMsgType, WireError> decodeOne(const std::string& data, bool isRequest,
                                                 Offset* after = nullptr) {
  StreamFixture f;
  f.add(data);
  TcpReader r(f.stream);
  auto m = GetMsg(r, isRequest);
  if (after) *after = r.Save();
  return m;
}

std::string compressed(std::int32_t innerOp, std::uint8_t compressor, const std::string& body,
                       std::int32_t claimedSize = -1) {
  std::string data;
  if (compressor == 1) {
    snappy::Compress(body.data(), body.size(), &data);
  } else if (compressor == 2) {
    uLongf n = compressBound(body.size());
    data.resize(n);
    compress(reinterpret_cast<Bytef*>(data.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
             body.size());
    data.resize(n);
  } else if (compressor == 3) {
    data.resize(ZSTD_compressBound(body.size()));
    data.resize(ZSTD_compress(data.data(), data.size(), body.data(), body.size(), 3));
  } else {
    data = body;
  }
  std::int32_t size = claimedSize >= 0 ? claimedSize : static_cast<std::int32_t>(body.size());
  return wireMsg(2012, 5, 0,
                 le32(static_cast<std::uint32_t>(innerOp)) +
                     le32(static_cast<std::uint32_t>(size)) + std::string(1, char(compressor)) +
                     data);
}

const Doc kFind = Doc().str("find", "users").doc("filter", Doc().i32("age", 3)).str("$db", "shop");

}  // namespace

TEST_F(GetMsgTest, HttpRequestOnTheDatabasePort) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest",
       "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: x"},
      {"GET /%d%s HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP detected in native driver port:\nGET /%d%s HTTP/1.1\nHost: x"},
      {"GET / HTTP/1.1\r\nHost: somewhere\r\n", "HTTP detected in native driver port"},
  };
  for (const auto& c : cases) {
    auto m = decodeOne(c.data, true);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, WireError::Http);
    EXPECT_EQ(m.error().text, c.want);
  }
  // Only requests are looked at for HTTP.
  auto rsp = decodeOne("GET / HTTP/1.1\r\nHost: x\r\n\r\n", false);
  ASSERT_FALSE(rsp.has_value());
  EXPECT_EQ(rsp.error().kind, WireError::Corrupt);
}

TEST_F(GetMsgTest, TlsRecordsAreRecognisedOnRequestsOnly) {
  // A ClientHello record header followed by the start of the handshake.
  std::string hello =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(200, 'x');
  auto req = decodeOne(hello, true);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().kind, WireError::Encrypted);
  EXPECT_EQ(req.error().text, "payload looks like SSL");

  auto rsp = decodeOne(hello, false);
  ASSERT_FALSE(rsp.has_value());
  EXPECT_EQ(rsp.error().kind, WireError::Corrupt);
  EXPECT_TRUE(rsp.error().text.starts_with("invalid opcode [msgLen:")) << rsp.error().text;
  EXPECT_TRUE(rsp.error().text.ends_with("req=false")) << rsp.error().text;
}

TEST_F(GetMsgTest, IncompleteMessagesLeaveTheReaderWhereItWas) {
  std::string whole = opMsg(1, 0, kFind);
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{16}, whole.size() - 1}) {
    StreamFixture f;
    f.add(whole.substr(0, cut) + (cut == 0 ? "" : ""));
    if (cut == 0) f.add("");
    TcpReader r(f.stream);
    auto m = GetMsg(r, true);
    ASSERT_FALSE(m.has_value()) << cut;
    EXPECT_EQ(m.error().kind, WireError::EndOfData) << cut;
    EXPECT_EQ(r.Save(), (Offset{0, 0})) << cut;
  }
}

TEST_F(GetMsgTest, MessageSplitOverPacketsIsRead) {
  // A message whole within its packet is read in place, one that is not is gathered:
  // both give the same record, wherever the packets end.
  const std::string one = opMsg(1, 0, kFind);
  const std::string whole = one + opMsg(2, 0, kFind);
  const std::vector<std::vector<std::size_t>> cases = {
      {},                                // both messages in one packet
      {one.size()},                      // one message per packet
      {16, one.size() + 16},             // each header alone, then its body
      {10, one.size() + 30},             // cut inside a header, then inside a body
      {one.size() - 1, one.size() + 1},  // a byte of each message beside the other
  };
  for (const auto& cuts : cases) {
    StreamFixture f;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      f.add(whole.substr(from, cut - from));
      from = cut;
    }
    f.add(whole.substr(from));
    TcpReader r(f.stream);
    for (std::uint32_t id : {1u, 2u}) {
      auto m = GetMsg(r, true);
      ASSERT_TRUE(m.has_value()) << m.error().text;
      EXPECT_EQ(m->reqID, id);
      auto* q = std::get_if<opQuery>(&m->opArgs);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->database, "shop");
      EXPECT_EQ(q->collection, "users");
      EXPECT_TRUE(q->find);
      // After the first message, the second is still to be read, even where the first
      // ended its packet.
      if (id == 1u) {
        EXPECT_FALSE(r.AtEnd());
      }
    }
    EXPECT_EQ(r.RemainingBytes(), 0u);
    EXPECT_TRUE(r.AtEnd());
  }
  // The same in packets of 7 bytes.
  StreamFixture f;
  for (std::size_t i = 0; i < whole.size(); i += 7) f.add(whole.substr(i, 7));
  TcpReader r(f.stream);
  for (std::uint32_t id : {1u, 2u}) {
    auto m = GetMsg(r, true);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->reqID, id);
  }
  EXPECT_TRUE(r.AtEnd());
}

TEST_F(GetMsgTest, LengthAndOpcodeChecks) {
  struct Case {
    std::string data;
    bool isRequest;
    std::string want;
  } cases[] = {
      {rawHeader(15, 1, 0, 2013) + "x", true,
       "invalid msgLen [msgLen:15][reqID:1][rspTo:0][op:2013] req=true"},
      {rawHeader(15, 1, 0, 1000) + "x", true,
       "invalid msgLen [msgLen:15][reqID:1][rspTo:0][op:1000] req=true"},
      {rawHeader(15, 1, 0, 2003) + "x", true,
       "invalid msgLen [msgLen:15][reqID:1][rspTo:0][op:2003] req=true"},
      {rawHeader(15, 1, 0, 1) + "x", false,
       "invalid msgLen [msgLen:15][reqID:1][rspTo:0][op:1] req=false"},
      {rawHeader(16 + 19, 1, 0, 1) + std::string(19, '\0'), false,
       "invalid msgLen [msgLen:35][reqID:1][rspTo:0][op:1] req=false"},
      {rawHeader(16 + 16777217, 1, 0, 2013), true,
       "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2013] req=true"},
      {rawHeader(20, 1, 0, 1) + "abcd", true,
       "invalid opcode [msgLen:20][reqID:1][rspTo:0][op:1] req=true"},
      {rawHeader(20, 1, 0, 2004) + "abcd", false,
       "invalid opcode [msgLen:20][reqID:1][rspTo:0][op:2004] req=false"},
      {wireMsg(1000, 3, 0, "hello"), true,
       "payload corrupt [msgLen:21][reqID:3][rspTo:0][op:1000] req=true ERR=[<nil>]"},
      {wireMsg(2003, 3, 0, ""), true,
       "payload corrupt [msgLen:16][reqID:3][rspTo:0][op:2003] req=true ERR=[<nil>]"},
      {rawHeader(24, 1, 0, 2012) + std::string(8, '\0'), true,
       "invalid msgLen [msgLen:24][reqID:1][rspTo:0][op:2012] req=true"},
      {compressed(2013, 4, opMsgBody(kFind)), true, "unsupported compression protocol 4"},
      {compressed(2013, 3, opMsgBody(kFind), 10), true,
       "expected zstd to produce 10 bytes, but got 62"},
      {wireMsg(2012, 5, 0, le32(2013) + le32(20) + std::string(1, '\3') + "not zstd at all"), true,
       "error decompressing zstd: zstd: unknown frame descriptor"},
      {compressed(2013, 3, opMsgBody(kFind), 0x7fffff00), true,
       "invalid msgLen [msgLen:2147483408][reqID:5][rspTo:0][op:2013] req=true"},
      // A compressed message whose length is INT32_MIN: the size check must not overflow.
      {rawHeader(INT32_MIN, 1, 0, 2012) + "xy", true,
       "invalid msgLen [msgLen:-2147483648][reqID:1][rspTo:0][op:2012] req=true"},
      {rawHeader(INT32_MIN + 24, 1, 0, 2012) + "xy", false,
       "invalid msgLen [msgLen:-2147483624][reqID:1][rspTo:0][op:2012] req=false"},
      {compressed(2013, 2, opMsgBody(kFind), 10), true,
       "expected zlib to produce 10 bytes, but got 11"},
      {compressed(2013, 1, opMsgBody(kFind), 10), true,
       "expected snappy to produce 10 bytes, but got 62"},
      {wireMsg(2012, 5, 0, le32(2013) + le32(20) + std::string(1, '\2') + "not zlib at all"), true,
       "error decompressing zlib: zlib: incorrect header check"},
      {compressed(2013, 2, opMsgBody(kFind), 0x7fffff00), true,
       "invalid msgLen [msgLen:2147483408][reqID:5][rspTo:0][op:2013] req=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Offset after{9, 9};
    auto m = decodeOne(c.data, c.isRequest, &after);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, WireError::Corrupt);
    EXPECT_EQ(m.error().text, c.want);
    EXPECT_EQ(after, (Offset{0, 0}));
  }
}

TEST_F(GetMsgTest, CompressedMessagesDecodeLikePlainOnes) {
  std::string body = opMsgBody(kFind);
  auto plain = decodeOne(wireMsg(2013, 5, 0, body), true);
  ASSERT_TRUE(plain.has_value());
  for (std::uint8_t compressor : {0, 1, 2, 3}) {
    SCOPED_TRACE(int(compressor));
    std::string data = compressed(2013, compressor, body);
    Offset after;
    auto m = decodeOne(data, true, &after);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->op, 2013);
    EXPECT_EQ(m->reqID, 5u);
    std::int32_t want = compressor == 0 ? static_cast<std::int32_t>(data.size()) - 9
                                        : static_cast<std::int32_t>(body.size() + 16);
    EXPECT_EQ(m->msgLen, want);
    EXPECT_EQ(std::get<opQuery>(m->opArgs).query, std::get<opQuery>(plain->opArgs).query);
    EXPECT_EQ(after, (Offset{0, static_cast<std::uint32_t>(data.size())}));
  }
}

TEST_F(GetMsgTest, LongReplyIsCutForTheValidatorButConsumedWhole) {
  std::string docs = Doc().str("errmsg", "boom").bytes();
  docs += std::string(5000 - 20 - docs.size(), 'z');
  std::string msg = wireMsg(1, 1, 2, opReplyBody(2, 0, 1, docs));
  ASSERT_EQ(msg.size(), 5016u);

  StreamFixture partial;
  partial.add(msg.substr(0, 4000));
  TcpReader pr(partial.stream);
  auto m = GetMsg(pr, false);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, WireError::EndOfData);
  EXPECT_EQ(pr.Save(), (Offset{0, 0}));

  Offset after;
  m = decodeOne(msg, false, &after);
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(after, (Offset{0, 5016}));
  // The error document is within the first 1000 bytes and has no "code".
  EXPECT_EQ(std::get<opReply>(m->opArgs).errorCode, "NOCODE");
}

TEST_F(GetMsgTest, OpcodeNames) {
  EXPECT_EQ(OpcodeName(2004), "query");
  EXPECT_EQ(OpcodeName(2013), "msg");
  EXPECT_EQ(OpcodeName(2011), "commandReply");
  EXPECT_EQ(OpcodeName(1), "reply");
  EXPECT_EQ(OpcodeName(2012), "UNKNOWN(2012)");
}

// Validator errors, by body.
TEST_F(GetMsgTest, ValidatorErrors) {
  std::string sel = Doc().i32("a", 1).bytes();
  struct Case {
    const char* name;
    Validator v;
    std::string body;
    bool truncated;
    std::string want;
  } cases[] = {
      {"update reserved", validatorOpUpdate, le32(0xffffffff) + cstr("db.c") + le32(0) + sel + sel,
       false, "ZERO reserved field must be 0, but is -1"},
      {"update no ns end", validatorOpUpdate, le32(0) + "db.c", false, "EOF"},
      {"update short", validatorOpUpdate, le32(0) + cstr("db.c") + le32(0) + "1234567", false,
       "EOF"},
      {"update flags", validatorOpUpdate, le32(0) + cstr("db.c") + le32(4) + sel + sel, false,
       "unknown bits set in flag=0004"},
      {"update selector", validatorOpUpdate,
       le32(0) + cstr("db.c") + le32(0) + std::string(10, '\x01'), false,
       "cannot parse selector [corrupt doc]"},
      {"insert flags", validatorOpInsert, le32(2) + cstr("db.c"), false,
       "unknown bits set in flag=0002"},
      {"delete reserved", validatorOpDelete, le32(0xffffffff) + cstr("db.c") + le32(0) + sel, false,
       "ZERO reserved field must be 0, but is 4294967295"},
      {"delete flags", validatorOpDelete, le32(0) + cstr("db.c") + le32(2) + sel, false,
       "unknown bits set in flag=0002"},
      {"delete doc", validatorOpDelete, le32(0) + cstr("db.c") + le32(1) + std::string(8, '\x02'),
       false, "cannot parse document [corrupt doc]"},
      {"getmore extra", validatorOpGetMore, le32(0) + cstr("db.c") + le32(0) + le64(7) + "x", false,
       "1 extra bytes after packet end"},
      {"getmore short", validatorOpGetMore, le32(0) + cstr("db.c") + le32(0) + "1234567", false,
       "EOF"},
      {"killcursors count", validatorOpKillCursors, le32(0) + le32(2) + le64(1) + "1234", false,
       "numberOfCursorIDs=2 and 12 bytes follow"},
      {"killcursors reserved", validatorOpKillCursors, le32(5) + le32(0), false,
       "ZERO reserved field must be 0, but is 5"},
      {"query flag bit 0", validatorOpQuery, opQueryBody("db.c", Doc().i32("a", 1), 1), false,
       "unknown bits set in flag=0001"},
      {"query flag bit 8", validatorOpQuery, opQueryBody("db.c", Doc().i32("a", 1), 0x100), false,
       "unknown bits set in flag=0100"},
      {"query skip", validatorOpQuery, opQueryBody("db.c", Doc().i32("a", 1), 0, -2), false,
       "numberToSkip=-2 < 0"},
      {"query doc", validatorOpQuery,
       le32(0) + cstr("db.c") + le32(0) + le32(0) + std::string(9, '\x03'), false,
       "cannot parse query [corrupt query]"},
      {"query fields", validatorOpQuery,
       opQueryBody("db.c", Doc().i32("a", 1)) + std::string(6, '\x04'), false,
       "cannot parse fields [corrupt doc]"},
      {"command doc", validatorOpDbCommand, cstr("db") + cstr("Ping") + "abcdefg", false,
       "invalid BSON document returned for command Ping: 7 len payload for args."},
      {"command no name", validatorOpDbCommand, cstr("db") + "ping", false, "EOF"},
      {"msg $db integer", validatorOpMsgReq, opMsgBody(Doc().i32("ping", 1).i32("$db", 1)), false,
       "missing $db"},
      {"msg no body", validatorOpMsgReq, le32(0) + "\x01" + le32(4) + "", false, "unexpected EOF"},
      {"msg empty body", validatorOpMsgReq, opMsgBody(Doc()), false, "cannot parse BSON"},
      {"msg kind 2", validatorOpMsgReq, le32(0) + "\x02" + Doc().i32("a", 1).bytes(), false,
       "unsupported payloadType 2"},
      {"reply flags", validatorOpReply, opReplyBody(0x10, 0, 0, ""), false,
       "unknown bits set in flag=0010"},
      {"reply returned", validatorOpReply, opReplyBody(0, 0, -1, ""), false,
       "numberReturned=-1 < 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.v(bytes(c.body), c.truncated);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(GetMsgTest, LegacyQueryNamespaces) {
  struct Case {
    std::string ns;
    Doc query;
    bool find;
    std::string collection;
    std::string queryPrefix;
  } cases[] = {
      {"test.$cmd", Doc().i32("ping", 1), false, "", ""},
      {"test.$cmd", Doc().str("count", "Orders"), false, "Orders", ""},
      {"admin.users", Doc().i32("a", 1), true, "", DigestString("admin.users") + ".find("},
      {"db.system.js", Doc().i32("a", 1), true, "", DigestString("db.system.js") + ".find("},
      {"db.a.b", Doc().i32("a", 1), true, "", "b.find("},
      {"db. Orders ", Doc().i32("a", 1), true, "Orders", DigestString(" Orders ") + ".find("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    std::string body = opQueryBody(c.ns, c.query);
    auto r = validatorOpQuery(bytes(body), false);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto& q = std::get<opQuery>(*r);
    EXPECT_EQ(q.find, c.find);
    EXPECT_EQ(q.collection, c.collection);
    EXPECT_EQ(q.database, c.ns.substr(0, c.ns.find('.')));
    EXPECT_TRUE(q.query.starts_with(c.queryPrefix)) << q.query;
    EXPECT_EQ(q.bson, c.query.bytes());
  }
}

TEST_F(GetMsgTest, LegacyQueryKeepsLargeDocumentsOutOfSamples) {
  SetMaxImportantSampleLength(16);
  std::string body = opQueryBody("db.c", Doc().str("name", "a long enough value"));
  auto r = validatorOpQuery(bytes(body), false);
  SetMaxImportantSampleLength(16384);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::get<opQuery>(*r).bson.empty());
}

TEST_F(GetMsgTest, LegacyWriteDigests) {
  std::string sel = Doc().i32("_id", 5).bytes();
  std::string upd = Doc().doc("$set", Doc().i32("b", 2)).bytes();
  auto del = validatorOpDelete(bytes(le32(0) + cstr("Shop.Orders") + le32(1) + sel), false);
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(std::get<opDelete>(*del).condition, "[_id]");
  EXPECT_TRUE(std::get<opDelete>(*del).singleRow);
  EXPECT_EQ(std::get<opDelete>(*del).collection, "shop.orders");

  std::string body = le32(0) + cstr("db.c") + le32(0) + Doc().i32("a", 1).bytes() + upd;
  auto u = validatorOpUpdate(bytes(body), false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(std::get<opUpdate>(*u).selector, "[a]");
  EXPECT_EQ(std::get<opUpdate>(*u).update, "[?]");
  SetLevels(DigestLevel::Aggressive, DigestLevel::Polite);
  u = validatorOpUpdate(bytes(body), false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(std::get<opUpdate>(*u).update, "[$set]");
}

TEST_F(GetMsgTest, OpMsgSectionsPutTheBodyFirst) {
  Doc seqDoc1 = Doc().i32("x", 1);
  Doc seqDoc2 = Doc().i32("y", 2);
  std::string seqPayload = cstr("documents") + seqDoc1.bytes() + seqDoc2.bytes();
  std::string seq = "\x01" + le32(static_cast<std::uint32_t>(seqPayload.size() + 4)) + seqPayload;
  Doc body = Doc().str("insert", "c").str("$db", "db");
  std::string msg = le32(0) + seq + '\0' + body.bytes() + le32(0xdeadbeef);  // trailing checksum
  auto r = getOpMsgDoc(bytes(msg));
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> names;
  for (auto& e : r->elems) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"insert", "$db", "x", "y"}));
  EXPECT_EQ(r->offset, 4 + seq.size() + 1);

  // A sequence section whose size runs past the body: only its kind byte is passed over,
  // and the next byte is read as a kind.
  std::string bad = le32(0) + "\x01" + le32(1000) + body.bytes();
  auto b = getOpMsgDoc(bytes(bad));
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().starts_with("unsupported payloadType")) << b.error();
}

// A small request is built in one pass, its documents taken at their declared lengths;
// a document the check refuses still ends its sequence there, or makes the request
// corrupt when it is the body.
TEST_F(GetMsgTest, OpMsgDocumentsTheCheckRefusesEndAsTheCheckSays) {
  const std::string badBool = Doc().elem(0x08, "b", std::string(1, '\x02')).bytes();
  const std::string shortString = Doc().elem(0x02, "s", le32(9) + "ab").bytes();
  auto section = [](const std::string& docs) {
    std::string payload = cstr("documents") + docs;
    return "\x01" + le32(static_cast<std::uint32_t>(payload.size() + 4)) + payload;
  };
  const std::string body = Doc().str("insert", "c").str("$db", "db").bytes();
  const std::string x = Doc().i32("x", 1).bytes(), y = Doc().i32("y", 2).bytes();
  struct Case {
    const char* name;
    std::string msg;
    std::vector<std::string> names;  // empty: corrupt
  };
  const Case cases[] = {
      {"whole", le32(0) + '\0' + body + section(x + y), {"insert", "$db", "x", "y"}},
      {"a bad boolean ends the sequence",
       le32(0) + '\0' + body + section(x + badBool + y),
       {"insert", "$db", "x"}},
      {"a string past its document ends the sequence",
       le32(0) + '\0' + body + section(shortString + x),
       {"insert", "$db"}},
      {"a bad boolean in the body", le32(0) + '\0' + badBool + section(x), {}},
      {"a body cut short", le32(0) + '\0' + body.substr(0, body.size() - 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getOpMsgDoc(bytes(c.msg));
    if (c.names.empty()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> names;
    for (auto& e : r->elems) names.push_back(e.Name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(GetMsgTest, ReplyErrorCodesAndWarnings) {
  struct Case {
    const char* name;
    Validator v;
    std::string body;
    bool truncated;
    std::string errorCode;
    std::string warnCode;  // OP_REPLY
    bool warnings;         // OP_MSG and OP_COMMANDREPLY
  } cases[] = {
      {"msg ok", validatorOpMsgRsp, opMsgBody(Doc().dbl("ok", 1)), false, "", "", false},
      {"msg code", validatorOpMsgRsp,
       opMsgBody(Doc().dbl("ok", 0).str("errmsg", "x").i32("code", 2)), false, "2", "", false},
      {"msg code double", validatorOpMsgRsp, opMsgBody(Doc().dbl("ok", 0).dbl("code", 2)), false,
       "", "", false},
      {"msg errmsg only", validatorOpMsgRsp, opMsgBody(Doc().str("errmsg", "warn")), false, "", "",
       true},
      {"msg garbage", validatorOpMsgRsp, "garbage!", false, "", "", false},
      {"msg code, checksum after", validatorOpMsgRsp,
       opMsgBody(Doc().dbl("ok", 0).i32("code", 2)) + le32(0xdeadbeef), false, "2", "", false},
      // A reply that does not split says nothing, not even what it held before the fault.
      {"msg code, then a bad kind", validatorOpMsgRsp,
       opMsgBody(Doc().i32("code", 2).elem(0x42, "x", "")), false, "", "", false},
      {"msg errmsg, then a string past the end", validatorOpMsgRsp,
       opMsgBody(Doc().str("errmsg", "w").elem(0x02, "s", le32(99) + "ab")), false, "", "", false},
      {"msg code in a sequence after the body", validatorOpMsgRsp,
       opMsgBody(Doc().dbl("ok", 1)) + "\x01" +
           le32(static_cast<std::uint32_t>(4 + 2 + Doc().i32("code", 7).bytes().size())) +
           cstr("d") + Doc().i32("code", 7).bytes(),
       false, "7", "", false},
      {"cmdreply code", validatorOpDbCommandreply, Doc().i32("code", 11000).bytes(), false, "11000",
       "", false},
      {"cmdreply errmsg", validatorOpDbCommandreply, Doc().str("errmsg", "w").bytes(), false, "",
       "", true},
      {"reply failure int", validatorOpReply, opReplyBody(2, 0, 1, Doc().i32("code", 13).bytes()),
       false, "13", "", false},
      {"reply failure string", validatorOpReply,
       opReplyBody(2, 0, 1, Doc().str("code", "E1").bytes()), false, "E1", "", false},
      {"reply failure int64", validatorOpReply, opReplyBody(2, 0, 1, Doc().i64("code", 13).bytes()),
       false, "UNK-int64", "", false},
      {"reply failure nocode", validatorOpReply,
       opReplyBody(2, 0, 1, Doc().str("$err", "x").bytes()), false, "NOCODE", "", false},
      {"reply failure parse", validatorOpReply, opReplyBody(2, 0, 1, "xxxxxxxx"), false,
       "UNK-BsonParse", "", false},
      {"reply failure cut", validatorOpReply, opReplyBody(2, 0, 1, "xxxxxxxx"), true,
       "UNK-Truncated", "", false},
      {"reply errmsg", validatorOpReply, opReplyBody(0, 0, 1, Doc().str("errmsg", "w").bytes()),
       false, "", "w", false},
      {"reply errmsg int", validatorOpReply, opReplyBody(0, 0, 1, Doc().i32("errmsg", 1).bytes()),
       false, "", "UNK-int", false},
      {"reply errmsg two docs", validatorOpReply,
       opReplyBody(0, 0, 2, Doc().str("errmsg", "w").bytes()), false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.v(bytes(c.body), c.truncated);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (auto* rep = std::get_if<opReply>(&*r)) {
      EXPECT_EQ(rep->errorCode, c.errorCode);
      EXPECT_EQ(rep->warnCode, c.warnCode);
    } else {
      auto& cr = std::get<opDbCommandreply>(*r);
      EXPECT_EQ(cr.errorCode, c.errorCode);
      EXPECT_EQ(cr.warnings, c.warnings);
    }
  }
}

TEST_F(GetMsgTest, ReplyCursorIdIsKeptUnlessTheCursorFailed) {
  for (std::uint32_t flags : {0u, 1u, 2u, 8u}) {
    auto r = validatorOpReply(bytes(opReplyBody(flags, 77, 0, "")), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<opReply>(*r).cursorID, (flags & 3) ? 0u : 77u) << flags;
  }
}
