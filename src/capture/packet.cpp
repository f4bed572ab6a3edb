/*
 * Decodes captured frames into TcpPacket and manages who owns the payload bytes.
 * NewPacketAllocless checks the captured length, finds the IP header behind the link header, then
 * validates the IP and TCP headers before it sets the payload. That payload is a view into the
 * caller's frame, so Save must copy it before the frame buffer is reused. Copying and moving a
 * packet keep this distinction: saved bytes travel along, views stay views.
 */
#include "capture/packet.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <bit>
#include <cstring>

#include "capture/ipaddr.h"

namespace qv::capture {

namespace {

// Indexed by decode kind, so the order must follow the kDecode constants.
constexpr std::array<std::string_view, kDecodeKinds> kKindNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

inline uint16_t load16be(const uint8_t* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) << 8 | p[1]);
}

// Copies through memcpy because header fields in a frame need not be aligned for a 32-bit read.
inline uint32_t load32be(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Four address bytes in frame order, the first in the least significant byte.
inline uint32_t load32le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// No byte swap: the BSD loopback header holds the address family in the byte order of the
// capturing host.
inline uint32_t loadHost32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;

inline bool isVlanTag(uint16_t t) {
  return t == 0x8100 || t == 0x9100 || t == 0x88A8;
}

constexpr size_t kTcpMinHeader = 20;

// Fills the TCP part shared by both IP versions. `tcp` points at a TCP header of at
// least 20 captured bytes.
inline void readTcp(const uint8_t* tcp, TcpPacket& r) {
  r.Source = load16be(tcp);
  r.Dest = load16be(tcp + 2);
  r.Seq = load32be(tcp + 4);
  r.AckSeq = load32be(tcp + 8);
  // Keeps the low nine bits, the TCP flags; the header length in the top four bits is masked off.
  r.Flags = load16be(tcp + 12) & 0x1FF;
}

// The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes. The largest result is 60.
inline size_t tcpHeaderLen(const uint8_t* tcp) {
  return static_cast<size_t>(tcp[12] >> 4) * 4;
}

std::string endpoint(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  if (v4) {
    return fmt::format("{}.{}.{}.{}:{}", w0 & 0xff, (w0 >> 8) & 0xff, (w0 >> 16) & 0xff, w0 >> 24,
                       port);
  }
  std::array<uint8_t, 16> b;
  const uint32_t words[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
  }
  return fmt::format("[{}]:{}", FormatIPv6(b), port);
}

}  // namespace

std::string_view DecodeKindName(int kind) {
  if (kind < 0 || kind >= kDecodeKinds) return kKindNames[kDecodeUnknown];
  return kKindNames[kind];
}

// Copies all but the payload and its storage, including the Saved flag; the assignment operators
// must set those two themselves.
void TcpPacket::copyHeader(const TcpPacket& other) {
  DstAddr0 = other.DstAddr0, DstAddr1 = other.DstAddr1;
  DstAddr2 = other.DstAddr2, DstAddr3 = other.DstAddr3;
  SrcAddr0 = other.SrcAddr0, SrcAddr1 = other.SrcAddr1;
  SrcAddr2 = other.SrcAddr2, SrcAddr3 = other.SrcAddr3;
  AckSeq = other.AckSeq;
  Seq = other.Seq;
  Source = other.Source;
  Dest = other.Dest;
  Flags = other.Flags;
  HeaderLen = other.HeaderLen;
  IsRequest = other.IsRequest;
  Saved = other.Saved;
  IsIPv4 = other.IsIPv4;
  Timestamp = other.Timestamp;
}

TcpPacket::TcpPacket(const TcpPacket& other) {
  *this = other;
}

TcpPacket& TcpPacket::operator=(const TcpPacket& other) {
  if (this == &other) return *this;
  copyHeader(other);
  if (other.Saved) {
    saved_ = other.saved_;
    // The view must point at this packet's own copy; taking over other.Payload would leave it tied
    // to the other packet's storage.
    Payload = saved_;
  } else {
    saved_.clear();
    Payload = other.Payload;
  }
  return *this;
}

TcpPacket::TcpPacket(TcpPacket&& other) noexcept {
  *this = std::move(other);
}

TcpPacket& TcpPacket::operator=(TcpPacket&& other) noexcept {
  if (this == &other) return *this;
  copyHeader(other);
  if (other.Saved) {
    saved_ = std::move(other.saved_);
    Payload = saved_;
    // The source has lost its bytes, so its view is emptied and its flag cleared.
    other.Payload = {};
    other.Saved = false;
  } else {
    saved_.clear();
    Payload = other.Payload;
  }
  return *this;
}

std::string TcpPacket::GetSrc() const {
  return endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

void TcpPacket::Save() {
  if (Saved) return;
  saved_.assign(Payload.begin(), Payload.end());
  Payload = saved_;
  Saved = true;
}

void TcpPacket::DropPayload() {
  Payload = {};
  // Swapping with an empty vector releases the memory, which clear() would keep reserved.
  std::vector<uint8_t>().swap(saved_);
}

// Returns kDecodeOk or the kind of the first check that failed. Fields are written along the way,
// so `r` may be partly filled after a failure and should be used only on kDecodeOk.
int NewPacketAllocless(const pcap_pkthdr& header, const uint8_t* frame, int linkType,
                       TcpPacket& r) {
  const size_t captured = header.caplen;
  const size_t wire = header.len;
  if (captured != wire) {
    // Two capture drivers report lengths that differ from the frame by a fixed rule:
    // BSD loopback on some stacks doubles the wire length, and Linux cooked capture
    // may count its own 16-byte header only in the captured length.
    const bool excused = (linkType == kDltNull && wire + 4 == 2 * captured) ||
                         (linkType == kDltLinuxSll && captured == wire + 16);
    // A truncated frame is refused as a whole, as its payload would have a gap at the end.
    if (!excused) return captured < wire ? kDecodeShort : kDecodeLong;
  }

  r.Timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(header.ts.tv_sec) + std::chrono::microseconds(header.ts.tv_usec)));
  r.IsIPv4 = true;

  size_t net = 0;  // offset of the network header
  switch (linkType) {
    // Each tag shifts the protocol field by 4 bytes: with one tag it sits at offset 18 and the IP
    // header starts at 20. The bound check on each round ends the loop on a frame full of tags.
    case kDltLinuxSll: {
      size_t base = 0;
      for (;;) {
        if (base + 16 > captured) return kDecodeSll;
        const uint16_t proto = load16be(frame + base + 14);
        if (proto == kEtherIPv4 || proto == kEtherIPv6) {
          r.IsIPv4 = proto == kEtherIPv4;
          net = base + 16;
          break;
        }
        if (isVlanTag(proto)) {
          base += 4;
          continue;
        }
        // An unknown protocol followed by an IP EtherType is a tag the driver did not
        // label; skip it like a known one.
        if (base + 20 > captured) return kDecodeSll;
        const uint16_t next = load16be(frame + base + 18);
        if (next != kEtherIPv4 && next != kEtherIPv6) return kDecodeSll;
        base += 4;
      }
      break;
    }
    case kDltEthernet: {
      size_t base = 0;
      for (;;) {
        if (base + 14 > captured) return kDecodeEth;
        const uint16_t type = load16be(frame + base + 12);
        if (type == kEtherIPv4 || type == kEtherIPv6) {
          r.IsIPv4 = type == kEtherIPv4;
          net = base + 14;
          break;
        }
        // A zero type puts the network header two bytes further on and keeps the IPv4 default set
        // above.
        if (type == 0x0000) {
          net = base + 16;
          break;
        }
        if (!isVlanTag(type)) return kDecodeEth;
        base += 4;
      }
      break;
    }
    case kDltNull: {
      if (captured < 4) return kDecodeBsd;
      const uint32_t family = loadHost32(frame);
      if (family == 2) {
        r.IsIPv4 = true;
      } else if (family == 24 || family == 28 || family == 30) {
        r.IsIPv4 = false;
      } else {
        return kDecodeBsd;
      }
      net = 4;
      break;
    }
    default:
      return kDecodeUnkDlt;
  }

  const uint8_t* ip = frame + net;
  // The offset can lie past the captured bytes; yielding 0 then avoids unsigned wraparound, and
  // the length checks below reject the frame.
  const size_t avail = captured >= net ? captured - net : 0;  // captured bytes from ip
  size_t headerLen = 0;
  size_t payloadLen = 0;

  if (r.IsIPv4) {
    if (avail < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return kDecodeInvIp4;
    r.DstAddr0 = load32le(ip + 16);
    r.SrcAddr0 = load32le(ip + 12);
    r.DstAddr1 = r.DstAddr2 = r.DstAddr3 = 0;
    r.SrcAddr1 = r.SrcAddr2 = r.SrcAddr3 = 0;
    const size_t ipHeaderLen = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (ipHeaderLen < 20 || ipHeaderLen > avail) return kDecodeInvIp4;
    if (ipHeaderLen + kTcpMinHeader > avail) return kDecodeInvTcp4;
    const uint8_t* tcp = ip + ipHeaderLen;
    readTcp(tcp, r);
    const size_t tcpLen = tcpHeaderLen(tcp);
    if (tcpLen < kTcpMinHeader || ipHeaderLen + tcpLen > avail) return kDecodeInvTcp4;
    // The payload ends where the IP length says, not at the end of the frame, because Ethernet
    // pads short frames. In a 60-byte frame 46 bytes follow the link header; a total length of 40
    // with 40 header bytes gives an empty payload, not 6 bytes of padding.
    const size_t totalLen = load16be(ip + 2);
    if (totalLen < ipHeaderLen + tcpLen || totalLen > avail) return kDecodeInv4;
    headerLen = ipHeaderLen + tcpLen;
    payloadLen = totalLen - headerLen;
  } else {
    // TCP must follow the fixed header directly; packets with extension headers are refused here.
    if (avail < 40 || (ip[0] >> 4) != 6 || ip[6] != 6) return kDecodeInvIp6;
    r.SrcAddr0 = load32le(ip + 8);
    r.SrcAddr1 = load32le(ip + 12);
    r.SrcAddr2 = load32le(ip + 16);
    r.SrcAddr3 = load32le(ip + 20);
    r.DstAddr0 = load32le(ip + 24);
    r.DstAddr1 = load32le(ip + 28);
    r.DstAddr2 = load32le(ip + 32);
    r.DstAddr3 = load32le(ip + 36);
    if (40 + kTcpMinHeader > avail) return kDecodeInvTcp6;
    const uint8_t* tcp = ip + 40;
    readTcp(tcp, r);
    const size_t tcpLen = tcpHeaderLen(tcp);
    if (tcpLen < kTcpMinHeader || 40 + tcpLen > avail) return kDecodeInvTcp6;
    // Unlike the IPv4 total length, this excludes the 40-byte IP header: 52 with a 32-byte TCP
    // header leaves 20 payload bytes.
    const size_t ipPayloadLen = load16be(ip + 4);
    if (ipPayloadLen < tcpLen || 40 + ipPayloadLen > avail) return kDecodeInv6;
    headerLen = 40 + tcpLen;
    payloadLen = ipPayloadLen - tcpLen;
  }

  r.HeaderLen = static_cast<uint16_t>(headerLen);
  r.Payload = std::span<const uint8_t>(ip + headerLen, payloadLen);
  // The payload is a view again; a stale flag would make a later Save keep the view.
  r.Saved = false;
  return kDecodeOk;
}

}  // namespace qv::capture
