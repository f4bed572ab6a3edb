#include "mongo/wire_framing.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <span>

#include "bson/little_endian.h"
#include "mongo/wire_compression.h"

namespace qv::mongo {

namespace {

constexpr std::int32_t kMaxBody = 16777216;
constexpr std::uint32_t kMaxCompressedData = 16777207;

// The opcode tables: a few rows each, looked up twice per message, so a scan of a constant
// array (the usual opcode first) beats hashing.
struct Row {
  mongoOpcode op;
  mongoPayloadType payload;
};

constexpr Row kRequestRows[] = {
    {kOpMsg, {false, "msg", 5, 0, validatorOpMsgReq, validatorOpMsgReq}},
    {kOpQuery, {false, "query", 17, 0, validatorOpQuery}},
    {kOpMessage, {false, "message", 0, 0, validatorDummy}},
    {kOpUpdate, {true, "update", 17, 0, validatorOpUpdate}},
    {kOpInsert, {true, "insert", 9, 0, validatorOpInsert}},
    {kOpGetByOid, {false, "get_by_oid", 0, 0, validatorDummy}},
    {kOpGetMore, {false, "get_more", 17, 0, validatorOpGetMore}},
    {kOpDelete, {true, "delete", 13, 0, validatorOpDelete}},
    {kOpKillCursors, {false, "kill_cursors", 8, 0, validatorOpKillCursors}},
    {kOpCommand, {false, "command", 14, 0, validatorOpDbCommand}},
};

constexpr Row kResponseRows[] = {
    {kOpMsg, {false, "msg", 5, 0, validatorOpMsgRsp, validatorOpMsgRsp}},
    {kOpReply, {false, "reply", 20, 1000, validatorOpReply}},
    {kOpCommandReply, {true, "commandReply", 12, 0, validatorOpDbCommandreply}},
};

std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(bson::Le32(p));
}

bool looksLikeTLS(const std::array<std::uint8_t, 16>& h) {
  if (h[0] == 22 && h[1] == 3 && h[2] <= 4 && (h[5] == 1 || h[5] == 16)) return true;
  return h[0] == 23 && h[1] == 3 && h[2] <= 4;
}

std::string bracketed(std::string_view what, std::int32_t msgLen, std::uint32_t reqID,
                      std::uint32_t rspTo, mongoOpcode op, bool isRequest) {
  return fmt::format("{} [msgLen:{}][reqID:{}][rspTo:{}][op:{}] req={}", what, msgLen, reqID, rspTo,
                     op, isRequest);
}

// The request head before the blank line, lines joined with "\n".
std::string httpHead(std::vector<std::uint8_t>& raw) {
  std::string_view s(reinterpret_cast<const char*>(raw.data()), raw.size() - 4);
  std::string head;
  head.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      head.push_back('\n');
      ++i;
    } else {
      head.push_back(s[i]);
    }
  }
  auto trim = [](char c) { return c == '\r' || c == '\n'; };
  std::size_t b = 0, e = head.size();
  while (b < e && trim(head[b])) ++b;
  while (e > b && trim(head[e - 1])) --e;
  return head.substr(b, e - b);
}

}  // namespace

const mongoPayloadType* LookupPayload(mongoOpcode op, bool isRequest) {
  for (const Row& row : isRequest ? std::span<const Row>(kRequestRows) : kResponseRows) {
    if (row.op == op) return &row.payload;
  }
  return nullptr;
}

std::string OpcodeName(mongoOpcode op) {
  if (auto* row = LookupPayload(op, true)) return std::string(row->name);
  if (auto* row = LookupPayload(op, false)) return std::string(row->name);
  return fmt::format("UNKNOWN({})", op);
}

std::expected<mongoMsgType, WireError> GetMsg(tcp::TcpReader& reader, bool isRequest) {
  MsgBuffers buffers;
  mongoMsgType msg;
  if (auto got = GetMsg(reader, isRequest, buffers, msg); !got)
    return std::unexpected(std::move(got.error()));
  return msg;
}

std::expected<void, WireError> GetMsg(tcp::TcpReader& reader, bool isRequest, MsgBuffers& buffers,
                                      mongoMsgType& msg) {
  std::vector<std::uint8_t>& body = buffers.body;
  body.clear();
  const tcp::Offset entry = reader.Save();
  auto fail = [&](WireError::Kind kind, std::string text) {
    reader.Load(entry);
    return std::unexpected(WireError{kind, std::move(text)});
  };

  // Usually the whole message lies in the packet the reader is at: it is then read in
  // place, without gathering its bytes.
  const std::span<const std::uint8_t> inPacket = reader.Contiguous();
  std::array<std::uint8_t, 16> header;
  if (inPacket.size() >= header.size()) {
    std::memcpy(header.data(), inPacket.data(), header.size());
    reader.Advance(header.size());
  } else if (!reader.Read(header).ok()) {
    return fail(WireError::EndOfData, "EOF");
  }

  if (isRequest && std::memcmp(header.data(), "GET /", 5) == 0) {
    reader.Load(entry);
    static constexpr std::uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};
    auto raw = reader.ReadMultiBytes(kBlankLine);
    if (!raw) return fail(WireError::Http, std::string(kErrHTTP));
    return std::unexpected(
        WireError{WireError::Http, std::string(kErrHTTP) + ":\n" + httpHead(*raw)});
  }

  msg.msgLen = le32(&header[0]);
  msg.reqID = static_cast<std::uint32_t>(le32(&header[4]));
  msg.rspTo = static_cast<std::uint32_t>(le32(&header[8]));
  msg.op = le32(&header[12]);
  msg.flagBits = 0;
  auto invalid = [&](std::string_view what) {
    return fail(WireError::Corrupt,
                bracketed(what, msg.msgLen, msg.reqID, msg.rspTo, msg.op, isRequest));
  };

  std::int64_t bodyLen = static_cast<std::int64_t>(msg.msgLen) - 16;
  bool bodyRead = false;
  bool truncated = false;

  if (msg.op == kOpCompressed) {
    // In 64 bits: a length near INT32_MIN must not wrap on its way to the check.
    const std::int64_t packedData = static_cast<std::int64_t>(msg.msgLen) - 25;
    if (packedData < 0 || packedData > static_cast<std::int64_t>(kMaxCompressedData))
      return invalid("invalid msgLen");
    if (reader.RemainingBytes() < static_cast<std::uint64_t>(bodyLen))
      return fail(WireError::EndOfData, "EOF");
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(bodyLen));
    if (!reader.Read(packed).ok()) return fail(WireError::Corrupt, "error reading payload: EOF");
    mongoOpcode inner = le32(&packed[0]);
    std::int32_t uncompressedSize = le32(&packed[4]);
    std::uint8_t compressor = packed[8];
    std::span<const std::uint8_t> data(packed.data() + 9, packed.size() - 9);
    msg.op = inner;
    if (compressor >= 1 && compressor <= 3 && uncompressedSize > kMaxBody) {
      // The output could only be rejected as too long; do not inflate it to find out.
      msg.msgLen = static_cast<std::int32_t>(static_cast<std::uint32_t>(uncompressedSize) + 16);
      if (LookupPayload(msg.op, isRequest) == nullptr) return invalid("invalid opcode");
      return invalid("invalid msgLen");
    }
    switch (compressor) {
      case 0:
        body.assign(data.begin(), data.end());
        msg.msgLen -= 9;
        break;
      case 1:
      case 2:
      case 3: {
        auto out = compressor == 1   ? DecompressSnappy(data, uncompressedSize)
                   : compressor == 2 ? DecompressZlib(data, uncompressedSize)
                                     : DecompressZstd(data, uncompressedSize);
        if (!out) return fail(WireError::Corrupt, out.error());
        body.assign(out->begin(), out->end());
        msg.msgLen = static_cast<std::int32_t>(body.size() + 16);
        break;
      }
      default:
        return fail(WireError::Corrupt,
                    fmt::format("unsupported compression protocol {}", compressor));
    }
    bodyLen = static_cast<std::int64_t>(body.size());
    bodyRead = true;
  }

  const mongoPayloadType* row = LookupPayload(msg.op, isRequest);
  if (row == nullptr) {
    if (isRequest && looksLikeTLS(header)) return fail(WireError::Encrypted, std::string(kErrSSL));
    return invalid("invalid opcode");
  }
  if (bodyLen < row->minPayload || bodyLen > kMaxBody) return invalid("invalid msgLen");

  std::span<const std::uint8_t> payload = body;
  if (!bodyRead && bodyLen >= 1) {
    std::int64_t copy = bodyLen;
    if (row->readPayloadLimit != 0 && row->readPayloadLimit < bodyLen) {
      copy = row->readPayloadLimit;
      truncated = true;
    }
    if (inPacket.size() >= header.size() + static_cast<std::uint64_t>(bodyLen)) {
      payload = inPacket.subspan(header.size(), static_cast<std::size_t>(copy));
      reader.Advance(static_cast<std::uint32_t>(bodyLen));
    } else {
      if (reader.RemainingBytes() < static_cast<std::uint64_t>(bodyLen))
        return fail(WireError::EndOfData, "EOF");
      body.resize(static_cast<std::size_t>(copy));
      if (!reader.Read(body).ok())
        return fail(WireError::Corrupt, "Error reading payload... this should not happen, ever");
      if (truncated && !reader.Skip(bodyLen - copy).ok())
        return fail(WireError::Corrupt, "Error skipping payload... this should not happen, ever");
      payload = body;
    }
  }

  if (msg.op == kOpMsg && payload.size() >= 4)
    msg.flagBits = static_cast<std::uint32_t>(le32(&payload[0]));
  std::string why;
  if (row->elementValidator != nullptr) {
    auto st = row->elementValidator(payload, truncated, buffers, msg.opArgs);
    if (st) return {};
    why = std::move(st.error());
  } else {
    auto args = row->validator(payload, truncated);
    if (args && !std::holds_alternative<std::monostate>(*args)) {
      msg.opArgs = std::move(*args);
      return {};
    }
    why = args ? std::string("<nil>") : args.error();
  }
  return fail(WireError::Corrupt,
              bracketed("payload corrupt", msg.msgLen, msg.reqID, msg.rspTo, msg.op, isRequest) +
                  " ERR=[" + why + "]");
}

}  // namespace qv::mongo
