// The packet record shared by the capture handle, the connection sniffer, the ordering
// logic and the protocol decoder, and the decoder that fills it from a captured frame.
//
// The decoder runs once per captured frame on the capture thread, so it never allocates
// or copies: it writes into a record owned by the caller and points `Payload` into the
// frame bytes. Those bytes belong to the capture library and live only while its
// per-packet callback runs; whoever keeps a packet past that point copies the record and
// calls `Save` on the copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pcap_pkthdr;

namespace qv::capture {

// Decode failure kinds; the index is the counter slot in the capture handle and the
// name is the key under which the capture statistics report it.
enum DecodeKind : int {
  kDecodeOk = 0,
  kDecodeLong = 1,
  kDecodeShort = 2,
  kDecodeSll = 3,
  kDecodeEth = 4,
  kDecodeBsd = 5,
  kDecodeUnkDlt = 6,
  kDecodeInvIp4 = 7,
  kDecodeInvTcp4 = 8,
  kDecodeInv4 = 9,
  kDecodeInvIp6 = 10,
  kDecodeInvTcp6 = 11,
  kDecodeInv6 = 12,
  kDecodeUnknown = 13,
};
inline constexpr int kDecodeKinds = 14;

// "ok", "long", ... "unknown"; out-of-range kinds give "unknown".
std::string_view DecodeKindName(int kind);

// TCP flag bits as they sit in the low nine bits of the data-offset-and-flags field.
inline constexpr uint16_t kTcpFin = 0x001;
inline constexpr uint16_t kTcpSyn = 0x002;
inline constexpr uint16_t kTcpRst = 0x004;
inline constexpr uint16_t kTcpPsh = 0x008;
inline constexpr uint16_t kTcpAck = 0x010;
inline constexpr uint16_t kTcpUrg = 0x020;
inline constexpr uint16_t kTcpEce = 0x040;
inline constexpr uint16_t kTcpCwr = 0x080;
inline constexpr uint16_t kTcpNs = 0x100;

// Link-layer types the decoder understands (DLT numbers).
inline constexpr int kDltNull = 0;
inline constexpr int kDltEthernet = 1;
inline constexpr int kDltLinuxSll = 113;

struct TcpPacket {
  // Address words hold four address bytes as they lie in the frame, the first byte in
  // the least significant position. IPv4 uses word 0 only; the connection keys are
  // computed from these numeric values, so the byte placement matters.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;  // IP header + TCP header, bytes
  bool IsRequest = false;  // set by the connection sniffer, never by the decoder
  bool Saved = false;      // Payload refers to `saved_` rather than to the frame
  bool IsIPv4 = true;
  std::chrono::system_clock::time_point Timestamp{};
  std::span<const uint8_t> Payload{};

  TcpPacket() = default;
  // Copies and moves keep a saved payload pointing at the record's own bytes.
  TcpPacket(const TcpPacket& other);
  TcpPacket& operator=(const TcpPacket& other);
  TcpPacket(TcpPacket&& other) noexcept;
  TcpPacket& operator=(TcpPacket&& other) noexcept;

  // "a.b.c.d:port" for IPv4, "[addr]:port" for IPv6.
  std::string GetSrc() const;
  std::string GetDst() const;

  // Makes Payload a private copy (once); the record is then independent of the frame.
  void Save();
  // Empties Payload and gives a saved copy's bytes back to the allocator (a record that
  // keeps only its place in a stream must not keep the memory it held).
  void DropPayload();

 private:
  void copyHeader(const TcpPacket& other);  // every field but the payload
  std::vector<uint8_t> saved_;
};

// Decodes one frame of `header->caplen` bytes into `record`. Returns kDecodeOk or the
// failure kind (1..12); on failure the record is partly overwritten and meaningless.
// Nothing outside the captured bytes is read, and the payload never extends past them
// or past the length the IP header declares (link-layer padding is not payload).
int NewPacketAllocless(const pcap_pkthdr& header, const uint8_t* frame, int linkType,
                       TcpPacket& record);

}  // namespace qv::capture
