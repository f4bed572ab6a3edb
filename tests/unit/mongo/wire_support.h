// Hand-built wire messages and a stream that serves them to a TcpReader, shared by the
// framing, processor and decoder tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "../bson/bson_builder.h"
#include "capture/packet.h"
#include "tcp/stream.h"

namespace qv::mongo::testing {

using bson::testing::Doc;

inline std::string le32(std::uint32_t v) {
  return Doc::le(v, 4);
}
inline std::string le64(std::uint64_t v) {
  return Doc::le(v, 8);
}
inline std::string cstr(std::string_view s) {
  return std::string(s) + '\0';
}

// A whole message: the 16-byte header with the length computed, then the body.
inline std::string wireMsg(std::int32_t op, std::uint32_t reqID, std::uint32_t rspTo,
                           std::string_view body) {
  return le32(static_cast<std::uint32_t>(body.size() + 16)) + le32(reqID) + le32(rspTo) +
         le32(static_cast<std::uint32_t>(op)) + std::string(body);
}

// A header that states `msgLen` whatever follows.
inline std::string rawHeader(std::int32_t msgLen, std::uint32_t reqID, std::uint32_t rspTo,
                             std::int32_t op) {
  return le32(static_cast<std::uint32_t>(msgLen)) + le32(reqID) + le32(rspTo) +
         le32(static_cast<std::uint32_t>(op));
}

inline std::string opMsgBody(const Doc& body, std::uint32_t flags = 0) {
  return le32(flags) + '\0' + body.bytes();
}
inline std::string opMsg(std::uint32_t reqID, std::uint32_t rspTo, const Doc& body) {
  return wireMsg(2013, reqID, rspTo, opMsgBody(body));
}
inline std::string opQueryBody(std::string_view ns, const Doc& query, std::uint32_t flags = 0,
                               std::int32_t skip = 0, std::int32_t ret = 0) {
  return le32(flags) + cstr(ns) + le32(static_cast<std::uint32_t>(skip)) +
         le32(static_cast<std::uint32_t>(ret)) + query.bytes();
}
inline std::string legacyQuery(std::uint32_t reqID, std::string_view ns, const Doc& query) {
  return wireMsg(2004, reqID, 0, opQueryBody(ns, query));
}
inline std::string opReplyBody(std::uint32_t flags, std::uint64_t cursorID, std::int32_t n,
                               std::string_view docs) {
  return le32(flags) + le64(cursorID) + le32(0) + le32(static_cast<std::uint32_t>(n)) +
         std::string(docs);
}
inline std::string legacyReply(std::uint32_t rspTo, std::uint64_t cursorID, const Doc& doc,
                               std::uint32_t flags = 0) {
  return wireMsg(1, 99, rspTo, opReplyBody(flags, cursorID, 1, doc.bytes()));
}

// Packets in sequence, all of one direction and one acknowledgement number; payloads
// live here and the stream refers to them.
struct StreamFixture {
  std::deque<std::string> payloads;
  std::deque<capture::TcpPacket> packets;
  tcp::tcpStream stream;
  std::uint32_t nextSeq = 1000;

  void add(std::string payload, std::uint32_t ack = 7) {
    payloads.push_back(std::move(payload));
    capture::TcpPacket& p = packets.emplace_back();
    p.Seq = nextSeq;
    p.AckSeq = ack;
    p.SrcAddr0 = 0x0100007f;  // 127.0.0.1
    p.Source = 40000;
    p.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    p.Payload = {reinterpret_cast<const std::uint8_t*>(payloads.back().data()),
                 payloads.back().size()};
    nextSeq += static_cast<std::uint32_t>(payloads.back().size());
    stream.insert(stream.size(), &p);
  }
};

}  // namespace qv::mongo::testing
