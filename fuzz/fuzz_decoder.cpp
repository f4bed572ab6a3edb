// The connection decoder driven by random calls: requests and responses (with or without
// a reader) carrying random bytes or well-formed messages built from the input, resets
// and clears. Nothing may crash, and the pending list and cursor map stay bounded.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/log.h"
#include "fuzz_input.h"
#include "mongo/decoder.h"

using namespace qv;

namespace {

using Input = qv::fuzz::Input;

std::string le32(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// A message with a valid header around input bytes, often with a real opcode.
std::string message(Input& in, bool isRequest) {
  static const int32_t reqOps[] = {2001, 2002, 2004, 2005, 2006, 2007, 2010, 2013, 2012};
  static const int32_t rspOps[] = {1, 2011, 2013, 2012};
  int32_t op = isRequest ? reqOps[in.byte() % 9] : rspOps[in.byte() % 4];
  uint32_t reqID = in.byte() % 8;
  uint32_t rspTo = in.byte() % 8;
  std::string body = in.bytes(in.byte());
  return le32(static_cast<uint32_t>(body.size() + 16)) + le32(reqID) + le32(rspTo) +
         le32(static_cast<uint32_t>(op)) + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::DISABLED), true);
  (void)quiet;
  auto events = std::make_shared<QueryEventChan>(kQueryEventQueueCapacity);
  mongo::MongoDBConnectionState st(events);
  st.OnClear();
  Input in{data, size};
  std::deque<std::string> payloads;
  std::deque<capture::TcpPacket> packets;
  tcp::tcpStream req, rsp;
  uint32_t seq = 1;
  tcp::Time t{};
  while (in.n > 0) {
    uint8_t what = in.byte();
    t += std::chrono::microseconds(in.byte());
    bool isRequest = what & 1;
    tcp::tcpStream& stream = isRequest ? req : rsp;
    switch ((what >> 1) % 6) {
      case 0:
      case 1:
      case 2: {
        payloads.push_back((what >> 1) % 6 == 0 ? in.bytes(in.byte()) : message(in, isRequest));
        auto& p = packets.emplace_back();
        p.Seq = seq;
        p.AckSeq = isRequest ? 1 : 2;
        p.Payload = {reinterpret_cast<const uint8_t*>(payloads.back().data()),
                     payloads.back().size()};
        seq += static_cast<uint32_t>(payloads.back().size());
        stream.insert(stream.size(), &p);
        tcp::TcpReader reader(stream);
        auto answer = isRequest ? st.OnRequest(t, &reader) : st.OnResponse(t, &reader);
        if (answer == tcp::DecoderEncrypted) stream.clear();
        break;
      }
      case 3:
        isRequest ? st.OnRequest(t, nullptr) : st.OnResponse(t, nullptr);
        break;
      case 4:
        st.OnReset();
        break;
      case 5:
        st.OnClear();
        req.clear();
        rsp.clear();
        break;
    }
    if (st.pending.size() > mongo::kMaxPending) __builtin_trap();
    if (st.cursors && st.cursors->Size() > mongo::kCursorMapCapacity) __builtin_trap();
    QueryEventPtr e;
    while (events->tryRecv(e) == RecvStatus::Ok) (void)e->Text();
  }
  return 0;
}
