/*
 * Checks how raw link-layer frames are decoded into TcpPacket records, and how IpAddr parses,
 * prints and classifies addresses. A FrameSpec is turned into bytes by BuildFrame, may be damaged
 * at chosen offsets, and goes through decode() to NewPacketAllocless, whose result kind or filled
 * fields are compared. A decoded payload is a view into the frame buffer, so the frame has to stay
 * alive and unchanged until Save() gives the packet its own bytes. Several tests overwrite the
 * frame on purpose to prove that the copy is separate.
 */
#include "capture/packet.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <functional>

#include "capture/ipaddr.h"
#include "frames.h"

namespace qv::capture {
namespace {

using testframes::BuildFrame;
using testframes::Bytes;
using testframes::FrameSpec;
using testframes::NetOffset;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A text that does
// not parse is reported and yields sixteen zero bytes.
std::array<uint8_t, 16> v6(std::string_view text) {
  auto ip = IpAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip ? ip->To16() : std::array<uint8_t, 16>{};
}

// Wraps the frame in a pcap header with a fixed timestamp. A wireLen of 0 means the same length as
// captured, so a true wire length of zero cannot be requested. After success p points into frame,
// which must outlive it unless p is saved.
int decode(const std::vector<uint8_t>& frame, int link, TcpPacket& p, uint32_t wireLen = 0) {
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250;
  h.caplen = static_cast<uint32_t>(frame.size());
  h.len = wireLen ? wireLen : h.caplen;
  return NewPacketAllocless(h, frame.data(), link, p);
}

// One row of the table: spec shapes the frame before it is built, edit damages the bytes
// afterwards, and want is the expected result of decoding.
struct KindCase {
  const char* name;
  std::function<void(FrameSpec&)> spec;
  // Edits the built frame (offset of the network header given); may resize it.
  std::function<void(std::vector<uint8_t>&, size_t)> edit;
  // Hands the decoder a link type other than the one the frame was built for, which is how the
  // unknown type is reached.
  int linkOverride;  // -1: the spec's link type
  int wireDelta;     // wire length = captured length + delta (or the rule below)
  int want;
};

void none(FrameSpec&) {}
void noEdit(std::vector<uint8_t>&, size_t) {}

// Each damaged frame breaks one thing, so that the returned kind shows which check refused it.
// Variants that look odd but must be accepted sit in the same table.
TEST(NewPacketAllocless, FailureKindsAndAcceptedVariants) {
  // Used directly as a spec and also called by the lambdas that capture by reference, so the table
  // must not outlive this function.
  auto ipv6 = [](FrameSpec& s) {
    s.v6 = true;
    s.src = v6("::1");
    s.dst = v6("::1");
  };
  // In the edits, n is the start of the IP header. For IPv4, n+2 is the total length, n+9 the
  // protocol and n+32 the TCP data offset; for IPv6, n+4 is the payload length, n+6 the next
  // header and n+52 the data offset. A data offset byte of 0x40 means 4 words, or 16 bytes, below
  // the TCP minimum of 20.
  const std::vector<KindCase> cases = {
      {"eth ipv4", none, noEdit, -1, 0, kDecodeOk},
      {"eth two 802.1Q tags",
       [](FrameSpec& s) {
         // Each tag adds four bytes, so the decoder has to step over both to find the IP header at
         // 14 + 8 = 22.
         s.vlans = {0x8100, 0x8100};
       },
       noEdit, -1, 0, kDecodeOk},
      {"eth QinQ 88a8+8100",
       [](FrameSpec& s) {
         // The outer and inner tags use different type values, and both must be recognized as
         // tags.
         s.vlans = {0x88A8, 0x8100};
       },
       noEdit, -1, 0, kDecodeOk},
      {"eth arp", none, [](auto& f, size_t) { testframes::put16(f, 12, 0x0806); }, -1, 0,
       kDecodeEth},
      {"eth type 0 means ipv4 two bytes later", none,
       [](auto& f, size_t) {
         testframes::put16(f, 12, 0x0000);
         // Moves the IP header from offset 14 to 16. The wire length is worked out after this
         // edit, so the longer frame still passes the length check.
         f.insert(f.begin() + 14, {0xAA, 0xBB});
       },
       -1, 0, kDecodeOk},
      {"eth shorter than its header", none, [](auto& f, size_t) { f.resize(10); }, -1, 0,
       kDecodeEth},
      {"eth vlan tag cut off", [](FrameSpec& s) { s.vlans = {0x8100}; },
       [](auto& f, size_t) { f.resize(16); }, -1, 0, kDecodeEth},
      {"null family 2", [](FrameSpec& s) { s.link = 0; }, noEdit, -1, 0, kDecodeOk},
      {"null family 23 is not ipv6 here",
       [](FrameSpec& s) {
         s.link = 0;
         // The datagram behind the family field is intact IPv4, so the family number alone causes
         // the refusal.
         s.nullFamily = 23;
       },
       noEdit, -1, 0, kDecodeBsd},
      {"null family 24 ipv6",
       [&](FrameSpec& s) {
         ipv6(s);
         s.link = 0;
         // BSD systems disagree on the number for IPv6, so 24, 28 and 30 must all lead to the IPv6
         // decoder.
         s.nullFamily = 24;
       },
       noEdit, -1, 0, kDecodeOk},
      {"null family 28 ipv6",
       [&](FrameSpec& s) {
         ipv6(s);
         s.link = 0;
         s.nullFamily = 28;
       },
       noEdit, -1, 0, kDecodeOk},
      {"null family 30 ipv6", [&](FrameSpec& s) { ipv6(s), s.link = 0; }, noEdit, -1, 0, kDecodeOk},
      {"null shorter than family", [](FrameSpec& s) { s.link = 0; },
       [](auto& f, size_t) { f.resize(3); }, -1, 0, kDecodeBsd},
      {"null wire = 2*captured-4 accepted", [](FrameSpec& s) { s.link = 0; }, noEdit, -1, 1000,
       kDecodeOk},
      {"sll ipv4", [](FrameSpec& s) { s.link = 113; }, noEdit, -1, 0, kDecodeOk},
      {"sll captured = wire+16 accepted", [](FrameSpec& s) { s.link = 113; }, noEdit, -1, -16,
       kDecodeOk},
      {"sll vlan tag", [](FrameSpec& s) { s.link = 113, s.vlans = {0x8100}; }, noEdit, -1, 0,
       kDecodeOk},
      {"sll unlabelled tag before ip", [](FrameSpec& s) { s.link = 113, s.vlans = {0x1234}; },
       noEdit, -1, 0, kDecodeOk},
      {"sll unknown protocol", [](FrameSpec& s) { s.link = 113; },
       [](auto& f, size_t) { testframes::put16(f, 14, 0x0806); }, -1, 0, kDecodeSll},
      {"sll shorter than its header", [](FrameSpec& s) { s.link = 113; },
       [](auto& f, size_t) { f.resize(15); }, -1, 0, kDecodeSll},
      {"captured < wire is short", none, noEdit, -1, 10, kDecodeShort},
      {"captured > wire is long", none, noEdit, -1, -10, kDecodeLong},
      {"null other mismatch is short", [](FrameSpec& s) { s.link = 0; }, noEdit, -1, 3,
       kDecodeShort},
      {"sll captured = wire+15 is long", [](FrameSpec& s) { s.link = 113; }, noEdit, -1, -15,
       kDecodeLong},
      {"unknown link type", none, noEdit, 105, 0, kDecodeUnkDlt},
      {"ip version 5", none, [](auto& f, size_t n) { f[n] = 0x55; }, -1, 0, kDecodeInvIp4},
      {"ip protocol udp", none, [](auto& f, size_t n) { f[n + 9] = 17; }, -1, 0, kDecodeInvIp4},
      {"ip header length 16", none, [](auto& f, size_t n) { f[n] = 0x44; }, -1, 0, kDecodeInvIp4},
      {"ip header cut off", none, [](auto& f, size_t n) { f.resize(n + 19); }, -1, 0,
       kDecodeInvIp4},
      {"ip options beyond the frame", none,
       [](auto& f, size_t n) {
         // The low four bits count 32-bit words: 0xF is 15 words of 4 bytes.
         f[n] = 0x4F;  // 60-byte header in a 40-byte datagram
         f.resize(n + 40);
       },
       -1, 0, kDecodeInvIp4},
      {"tcp data offset 16", none, [](auto& f, size_t n) { f[n + 32] = 0x40; }, -1, 0,
       kDecodeInvTcp4},
      {"tcp header cut off", none, [](auto& f, size_t n) { f.resize(n + 30); }, -1, 0,
       kDecodeInvTcp4},
      {"tcp options beyond the frame", none, [](auto& f, size_t n) { f[n + 32] = 0xF0; }, -1, 0,
       kDecodeInvTcp4},
      {"ip total length below headers", none,
       [](auto& f, size_t n) { testframes::put16(f, n + 2, 39); }, -1, 0, kDecodeInv4},
      {"ip total length beyond the frame", [](FrameSpec& s) { s.payload = Bytes("abc"); },
       [](auto& f, size_t n) { testframes::put16(f, n + 2, 44); }, -1, 0, kDecodeInv4},
      {"ipv6", ipv6, noEdit, -1, 0, kDecodeOk},
      {"ipv6 hop-by-hop header", ipv6, [](auto& f, size_t n) { f[n + 6] = 0; }, -1, 0,
       kDecodeInvIp6},
      {"ipv6 version 4 in an ipv6 frame", ipv6, [](auto& f, size_t n) { f[n] = 0x45; }, -1, 0,
       kDecodeInvIp6},
      {"ipv6 header cut off", ipv6, [](auto& f, size_t n) { f.resize(n + 39); }, -1, 0,
       kDecodeInvIp6},
      {"ipv6 tcp data offset 16", ipv6, [](auto& f, size_t n) { f[n + 52] = 0x40; }, -1, 0,
       kDecodeInvTcp6},
      {"ipv6 tcp header cut off", ipv6, [](auto& f, size_t n) { f.resize(n + 50); }, -1, 0,
       kDecodeInvTcp6},
      {"ipv6 payload length below tcp header", ipv6,
       [](auto& f, size_t n) { testframes::put16(f, n + 4, 19); }, -1, 0, kDecodeInv6},
      {"ipv6 payload length beyond the frame", ipv6,
       [](auto& f, size_t n) { testframes::put16(f, n + 4, 21); }, -1, 0, kDecodeInv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSpec s;
    c.spec(s);
    auto frame = BuildFrame(s);
    // Must follow BuildFrame, because the edits write values that a well-formed frame would not
    // contain. NetOffset accounts for the link header and tags of this spec.
    c.edit(frame, NetOffset(s));
    const int link = c.linkOverride >= 0 ? c.linkOverride : s.link;
    // Taken from the edited size, so a cut-off frame with delta 0 has equal lengths and fails for
    // its own reason, not as short. The sum is signed because deltas can be negative: a 56-byte
    // SLL frame with -16 gives 40 and is accepted, while -15 gives 41 and is long.
    uint32_t wire = static_cast<uint32_t>(static_cast<int>(frame.size()) + c.wireDelta);
    // A delta of 1000 on link type 0 is a marker, not a length. For a 44-byte frame the wire
    // length becomes 2 * 44 - 4 = 84.
    if (s.link == 0 && c.wireDelta == 1000) wire = static_cast<uint32_t>(2 * frame.size() - 4);
    TcpPacket p;
    EXPECT_EQ(decode(frame, link, p, wire), c.want);
  }
}

TEST(NewPacketAllocless, FillsEveryFieldOfAnIPv4Segment) {
  FrameSpec s;
  s.vlans = {0x8100, 0x8100};
  s.flags = kTcpSyn | kTcpAck;
  // Four different bytes in each number, so any mistake in byte order changes the result.
  s.seq = 0x01020304;
  s.ack = 0xA0B0C0D0;
  s.payload = Bytes("hello");
  s.padding = 6;  // link-layer padding must not become payload
  auto frame = BuildFrame(s);
  TcpPacket p;
  // Set beforehand so that a decoder that cleared the field would be noticed.
  p.IsRequest = true;
  ASSERT_EQ(decode(frame, 1, p), kDecodeOk);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr0, 0x0302010au);  // 10.1.2.3, first byte lowest
  EXPECT_EQ(p.DstAddr0, 0x0500000au);
  // The OR is zero only if all six words are zero, as an IPv4 address fills just the first word.
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.Source, 51000);
  EXPECT_EQ(p.Dest, 27017);
  EXPECT_EQ(p.Seq, 0x01020304u);
  EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
  // SYN is 0x002 and ACK is 0x010.
  EXPECT_EQ(p.Flags, 0x012);
  EXPECT_EQ(p.HeaderLen, 40);
  EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), "hello");
  EXPECT_EQ(p.Payload.data(), frame.data() + 14 + 8 + 40);  // a view, after two tags
  EXPECT_TRUE(p.IsRequest);                                 // left as it was
  EXPECT_EQ(p.Timestamp.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  EXPECT_EQ(p.GetSrc(), "10.1.2.3:51000");
  EXPECT_EQ(p.GetDst(), "10.0.0.5:27017");
}

TEST(NewPacketAllocless, OptionsAndEmptyPayload) {
  FrameSpec s;
  s.ipOptions = 4;
  s.tcpOptions = 12;
  s.flags = kTcpFin | kTcpAck | kTcpNs;
  auto frame = BuildFrame(s);
  TcpPacket p;
  ASSERT_EQ(decode(frame, 1, p), kDecodeOk);
  // Options lengthen both headers: 20 + 4 bytes for IP and 20 + 12 for TCP, 56 in all.
  EXPECT_EQ(p.HeaderLen, 24 + 32);
  EXPECT_TRUE(p.Payload.empty());
  // FIN 0x001, ACK 0x010 and NS 0x100. NS is a ninth flag outside the TCP flags byte, so the
  // decoder has to fetch it from the byte before.
  EXPECT_EQ(p.Flags, 0x111);
}

TEST(NewPacketAllocless, IPv6AddressWordsAndText) {
  FrameSpec s;
  s.v6 = true;
  s.src = v6("2001:db8::1");
  s.dst = v6("::1");
  s.sport = 40000;
  s.payload = Bytes("xy");
  auto frame = BuildFrame(s);
  TcpPacket p;
  ASSERT_EQ(decode(frame, 1, p), kDecodeOk);
  EXPECT_FALSE(p.IsIPv4);
  // The address starts with bytes 20 01 0d b8, and the first byte goes lowest in the word.
  EXPECT_EQ(p.SrcAddr0, 0xb80d0120u);
  EXPECT_EQ(p.SrcAddr1, 0u);
  EXPECT_EQ(p.SrcAddr3, 0x01000000u);
  EXPECT_EQ(p.DstAddr3, 0x01000000u);
  // The fixed IPv6 header of 40 bytes plus a TCP header of 20.
  EXPECT_EQ(p.HeaderLen, 60);
  EXPECT_EQ(p.Payload.size(), 2u);
  EXPECT_EQ(p.GetSrc(), "[2001:db8::1]:40000");
  EXPECT_EQ(p.GetDst(), "[::1]:27017");
}

TEST(TcpPacket, SaveMakesThePacketIndependentOfTheFrame) {
  FrameSpec s;
  s.payload = Bytes("payload");
  auto frame = BuildFrame(s);
  TcpPacket live;
  ASSERT_EQ(decode(frame, 1, live), kDecodeOk);

  // Copying an unsaved packet copies only the view, so both still read from the frame.
  TcpPacket kept = live;
  EXPECT_FALSE(kept.Saved);
  kept.Save();
  EXPECT_TRUE(kept.Saved);
  kept.Save();  // a second call keeps the same copy
  // Overwrites the bytes in place; a payload that was still a view would now read as zeros.
  std::fill(frame.begin(), frame.end(), 0);
  EXPECT_EQ(std::string(kept.Payload.begin(), kept.Payload.end()), "payload");

  // Copies and moves of a saved packet carry their own bytes.
  auto holder = std::make_unique<TcpPacket>(kept);
  TcpPacket moved = std::move(kept);
  // Copied from the holder, which is then destroyed, so a copy that merely pointed at the holder's
  // bytes would be left dangling.
  TcpPacket copied = *holder;
  holder.reset();
  EXPECT_EQ(std::string(copied.Payload.begin(), copied.Payload.end()), "payload");
  EXPECT_EQ(std::string(moved.Payload.begin(), moved.Payload.end()), "payload");

  TcpPacket empty;
  empty.Save();
  EXPECT_TRUE(empty.Saved);
  EXPECT_TRUE(empty.Payload.empty());
}

// A record can be decoded into again after Save(). The new decode must clear Saved, or a later
// Save() would take the old copy for the current one.
TEST(TcpPacket, ReusedRecordIsAViewAgainAfterDecoding) {
  FrameSpec s;
  s.payload = Bytes("one");
  auto first = BuildFrame(s);
  TcpPacket p;
  ASSERT_EQ(decode(first, 1, p), kDecodeOk);
  p.Save();
  s.payload = Bytes("two");
  auto second = BuildFrame(s);
  ASSERT_EQ(decode(second, 1, p), kDecodeOk);
  EXPECT_FALSE(p.Saved);
  TcpPacket kept = p;
  kept.Save();
  // Keeps the size, so the buffer is zeroed where it lies.
  second.assign(second.size(), 0);
  EXPECT_EQ(std::string(kept.Payload.begin(), kept.Payload.end()), "two");
}

TEST(DecodeKindName, NamesEveryKind) {
  EXPECT_EQ(DecodeKindName(0), "ok");
  EXPECT_EQ(DecodeKindName(4), "eth");
  EXPECT_EQ(DecodeKindName(12), "inv6");
  // 12 is the last kind with a name, so 13 tests the first number past the end.
  EXPECT_EQ(DecodeKindName(13), "unknown");
  EXPECT_EQ(DecodeKindName(99), "unknown");
}

TEST(IpAddr, TextForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1::", "1::"},
      {"::ffff:10.1.1.1", "10.1.1.1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1", "fe80::1"},
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& [in, want] : cases) {
    auto ip = IpAddr::Parse(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip->String(), want) << in;
  }
  // Leading zeros, zone suffixes and brackets are refused, as are too few or too many parts.
  for (const char* bad : {"", "10.1.1", "010.1.1.1", "1.2.3.4.5", "fe80::1%eth0", "[::1]", "x"}) {
    EXPECT_FALSE(IpAddr::Parse(bad)) << bad;
  }
  EXPECT_EQ((TcpAddr{*IpAddr::Parse("::1"), 27017}.String()), "[::1]:27017");
  // A mapped address prints as IPv4 here too, and so takes no brackets before the port.
  EXPECT_EQ((TcpAddr{*IpAddr::Parse("::ffff:10.1.1.1"), 1}.String()), "10.1.1.1:1");
}

TEST(IpAddr, Classification) {
  struct C {
    const char* ip;
    bool unspecified, loopback, multicast, llUnicast, llMulticast, global;
  };
  const std::vector<C> cases = {
      {"0.0.0.0", true, false, false, false, false, false},
      {"::", true, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"224.0.0.1", false, false, true, false, true, false},
      {"239.1.1.1", false, false, true, false, false, false},
      {"ff02::1", false, false, true, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"10.0.0.5", false, false, false, false, false, true},
      {"fd00::2", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.llUnicast) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalMulticast(), c.llMulticast) << c.ip;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.ip;
  }
}

}  // namespace
}  // namespace qv::capture
