// Builds link-layer frames carrying TCP segments, and writes them to capture files with
// libpcap's own dump writer, for the capture tests and benchmarks.
#pragma once

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::testframes {

struct FrameSpec {
  int link = 1;                 // 0 null/loopback, 1 Ethernet, 113 Linux cooked
  uint32_t nullFamily = 0;      // family word for link 0; 0 picks 2 or 30
  std::vector<uint16_t> vlans;  // tag types inserted before the network type
  bool v6 = false;
  std::array<uint8_t, 16> src{10, 1, 2, 3};
  std::array<uint8_t, 16> dst{10, 0, 0, 5};
  uint16_t sport = 51000;
  uint16_t dport = 27017;
  uint32_t seq = 1000;
  uint32_t ack = 2000;
  uint16_t flags = 0x018;  // PSH|ACK
  size_t ipOptions = 0;    // extra IPv4 header bytes (multiple of 4)
  size_t tcpOptions = 0;   // extra TCP header bytes (multiple of 4)
  std::vector<uint8_t> payload;
  size_t padding = 0;  // bytes after the IP datagram (Ethernet minimum size)
};

inline void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Offset of the network header in a frame built from `s`.
inline size_t NetOffset(const FrameSpec& s) {
  switch (s.link) {
    case 0:
      return 4;
    case 113:
      return 16 + 4 * s.vlans.size();
    default:
      return 14 + 4 * s.vlans.size();
  }
}

inline std::vector<uint8_t> BuildFrame(const FrameSpec& s) {
  const size_t net = NetOffset(s);
  const size_t ipLen = s.v6 ? 40 : 20 + s.ipOptions;
  const size_t tcpLen = 20 + s.tcpOptions;
  const size_t total = ipLen + tcpLen + s.payload.size();
  std::vector<uint8_t> f(net + total + s.padding, 0);
  const uint16_t netType = s.v6 ? 0x86DD : 0x0800;

  if (s.link == 0) {
    uint32_t fam = s.nullFamily ? s.nullFamily : (s.v6 ? 30 : 2);
    std::memcpy(f.data(), &fam, 4);  // host byte order
  } else {
    const size_t typeAt = s.link == 113 ? 14 : 12;
    if (s.link == 113)
      put16(f, 0, 0), put16(f, 2, 772), put16(f, 4, 6);
    else
      for (int i = 0; i < 12; ++i) f[i] = static_cast<uint8_t>(i < 6 ? 0x02 : 0x04);
    size_t at = typeAt;
    for (uint16_t tag : s.vlans) {
      put16(f, at, tag);
      put16(f, at + 2, 100);  // tag control: VLAN 100
      at += 4;
    }
    put16(f, at, netType);
  }

  uint8_t* ip = f.data() + net;
  if (s.v6) {
    ip[0] = 0x60;
    put16(f, net + 4, static_cast<uint16_t>(tcpLen + s.payload.size()));
    ip[6] = 6;
    ip[7] = 64;
    std::memcpy(ip + 8, s.src.data(), 16);
    std::memcpy(ip + 24, s.dst.data(), 16);
  } else {
    ip[0] = static_cast<uint8_t>(0x40 | (ipLen / 4));
    put16(f, net + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = 6;
    std::memcpy(ip + 12, s.src.data(), 4);
    std::memcpy(ip + 16, s.dst.data(), 4);
  }
  const size_t tcp = net + ipLen;
  put16(f, tcp, s.sport);
  put16(f, tcp + 2, s.dport);
  put32(f, tcp + 4, s.seq);
  put32(f, tcp + 8, s.ack);
  put16(f, tcp + 12, static_cast<uint16_t>((tcpLen / 4) << 12 | (s.flags & 0x1FF)));
  std::copy(s.payload.begin(), s.payload.end(), f.begin() + static_cast<long>(tcp + tcpLen));
  return f;
}

struct RawFrame {
  std::vector<uint8_t> bytes;
  uint32_t wireLen = 0;  // 0: the captured length
  long sec = 1700000000;
  long usec = 0;
};

// Writes a classic capture file with libpcap's dump writer.
inline void WritePcap(const std::string& path, int linkType, const std::vector<RawFrame>& frames,
                      int snaplen = 262144) {
  pcap_t* dead = pcap_open_dead(linkType, snaplen);
  if (!dead) throw std::runtime_error("pcap_open_dead failed");
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  if (!d) {
    std::string err = pcap_geterr(dead);
    pcap_close(dead);
    throw std::runtime_error("pcap_dump_open: " + err);
  }
  for (const auto& fr : frames) {
    pcap_pkthdr h{};
    h.ts.tv_sec = fr.sec;
    h.ts.tv_usec = fr.usec;
    h.caplen = static_cast<uint32_t>(fr.bytes.size());
    h.len = fr.wireLen ? fr.wireLen : h.caplen;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, fr.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace qv::testframes
