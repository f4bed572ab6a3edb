// Random stream contents through GetMsg, in both directions, split into packets at
// input-chosen places: no crash, no read out of bounds, and a failed read never moves
// the reader.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/log.h"
#include "mongo/wire_framing.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::DISABLED), true);
  (void)quiet;
  if (size < 2) return 0;
  const bool isRequest = data[0] & 1;
  const size_t chunk = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  std::deque<capture::TcpPacket> packets;
  tcp::tcpStream stream;
  uint32_t seq = 1;
  for (size_t off = 0; off < size; off += chunk) {
    auto& p = packets.emplace_back();
    p.Seq = seq;
    p.AckSeq = 7;
    p.Payload = {data + off, std::min(chunk, size - off)};
    seq += static_cast<uint32_t>(p.Payload.size());
    stream.insert(stream.size(), &p);
  }
  tcp::TcpReader reader(stream);
  for (int i = 0; i < 64; ++i) {
    tcp::Offset before = reader.Save();
    auto m = mongo::GetMsg(reader, isRequest);
    if (m) {
      (void)mongo::FormatArgs(m->opArgs);
      continue;
    }
    if (m.error().kind != mongo::WireError::Http && !(reader.Save() == before)) __builtin_trap();
    break;
  }
  return 0;
}
