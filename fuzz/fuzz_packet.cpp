// Random frames of random lengths for every supported link type (and an unknown one)
// through the packet decoder. The decoder must never read outside the frame, and an
// accepted packet's payload must lie inside it.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kLinks[] = {0, 1, 113, 105};
  const int link = kLinks[data[0] & 3];
  // The second byte picks how the wire length relates to the captured one, so that the
  // excused mismatches of the null and cooked link types are reached too.
  const uint8_t lenMode = data[1];
  std::vector<uint8_t> frame(data + 2, data + size);  // exactly sized: ASan sees overreads

  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.caplen = static_cast<uint32_t>(frame.size());
  switch (lenMode & 3) {
    case 0:
      h.len = h.caplen;
      break;
    case 1:
      h.len = h.caplen >= 2 ? 2 * h.caplen - 4 : 0;
      break;
    case 2:
      h.len = h.caplen >= 16 ? h.caplen - 16 : 0;
      break;
    default:
      h.len = h.caplen + (lenMode >> 2);
      break;
  }

  qv::capture::TcpPacket p;
  const int kind = qv::capture::NewPacketAllocless(h, frame.data(), link, p);
  if (kind < 0 || kind > 12) std::abort();
  if (kind != qv::capture::kDecodeOk) return 0;
  const uint8_t* begin = frame.data();
  const uint8_t* end = begin + frame.size();
  if (p.Payload.data() < begin || p.Payload.data() + p.Payload.size() > end) std::abort();
  unsigned sum = 0;
  for (uint8_t b : p.Payload) sum += b;
  (void)sum;
  (void)p.GetSrc();
  (void)p.GetDst();
  qv::capture::TcpPacket kept = p;
  kept.Save();
  return 0;
}
