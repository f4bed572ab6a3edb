/*
 * Tests the Pcap wrapper mostly on small capture files written on the spot, so that no privileges
 * are needed. Each file goes through WritePcap, an offline open, an optional filter and the
 * callback loop, after which the delivered packets are compared with the handle's counters. The
 * rest covers setup errors of a live handle, the interface listing rules on a hand-linked device
 * list, and small name and string helpers. A file is read once per handle, so filters must be set
 * before the loop runs.
 */
#include "capture/pcap.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "capture/bitutils.h"
#include "frames.h"
#include "platform/devname.h"

namespace qv::capture {
namespace {

using testframes::BuildFrame;
using testframes::Bytes;
using testframes::FrameSpec;
using testframes::RawFrame;
using testframes::WritePcap;

// The process id keeps test binaries that run at the same time from overwriting each other's
// files.
std::string tempPath(const std::string& name) {
  return (std::filesystem::path(testing::TempDir()) / (std::to_string(getpid()) + "_" + name))
      .string();
}

// Owns its strings, because a packet's payload is only a view into the capture data.
struct Seen {
  std::string src, dst, payload;
  uint16_t flags;
  bool v4;
};

// Reads to the end of the file: count 0 sets no limit and the callback never asks to stop.
std::vector<Seen> readAll(Pcap& p) {
  std::vector<Seen> seen;
  p.LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    seen.push_back({pkt.GetSrc(), pkt.GetDst(), std::string(pkt.Payload.begin(), pkt.Payload.end()),
                    pkt.Flags, pkt.IsIPv4});
    return false;
  });
  return seen;
}

// A capture file per link type with two good segments (IPv4 and IPv6) and frames the
// decoder must reject; the consumer sees only the good ones, and the counters agree.
TEST(PcapOffline, ReadsEveryLinkTypeAndCountsRejectedFrames) {
  struct Case {
    int link;
    std::vector<uint8_t> bad;  // a frame rejected with kind `badKind`
    int badKind;
  };
  FrameSpec arp;
  auto arpFrame = BuildFrame(arp);
  // Offset 12 is the type field of the Ethernet header. The SLL header below has its protocol
  // field at offset 14, hence the different position for the same value.
  testframes::put16(arpFrame, 12, 0x0806);
  FrameSpec fam23;
  fam23.link = 0;
  fam23.nullFamily = 23;
  FrameSpec sll;
  sll.link = 113;
  auto sllBad = BuildFrame(sll);
  testframes::put16(sllBad, 14, 0x0806);
  const std::vector<Case> cases = {
      {1, arpFrame, kDecodeEth},
      {0, BuildFrame(fam23), kDecodeBsd},
      {113, sllBad, kDecodeSll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    FrameSpec v4;
    v4.link = c.link;
    v4.payload = Bytes("ping");
    // Starts from the IPv4 spec to keep the link type, then becomes a bare SYN with no payload.
    FrameSpec v6 = v4;
    v6.v6 = true;
    v6.src = IpAddr::Parse("::1")->To16();
    v6.dst = IpAddr::Parse("fd00::2")->To16();
    v6.flags = kTcpSyn;
    v6.payload.clear();
    FrameSpec udp = v4;
    auto udpFrame = BuildFrame(udp);
    // Changes the protocol byte to UDP after the build, so the link layer is valid and the refusal
    // comes from the IPv4 check.
    udpFrame[testframes::NetOffset(udp) + 9] = 17;

    const std::string path = tempPath("link" + std::to_string(c.link) + ".pcap");
    // The rejected frames stand between good ones, which shows that the loop carries on after a
    // decode failure.
    WritePcap(path, c.link,
              {{BuildFrame(v4)}, {c.bad}, {BuildFrame(v6)}, {udpFrame}, {BuildFrame(v4)}});
    auto p = Pcap::OpenOffline(path);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->FileName, path);
    EXPECT_EQ((*p)->Datalink(), c.link);
    auto seen = readAll(**p);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].src, "10.1.2.3:51000");
    EXPECT_EQ(seen[0].dst, "10.0.0.5:27017");
    EXPECT_EQ(seen[0].payload, "ping");
    EXPECT_EQ(seen[1].src, "[::1]:51000");
    EXPECT_EQ(seen[1].dst, "[fd00::2]:27017");
    EXPECT_EQ(seen[1].flags, kTcpSyn);
    EXPECT_FALSE(seen[1].v4);
    // Counts every frame read: three delivered, one with a bad link layer and one UDP.
    EXPECT_EQ((*p)->PacketCount(), 5u);
    EXPECT_EQ((*p)->DecodeErrors(c.badKind), 1u);
    EXPECT_EQ((*p)->DecodeErrors(kDecodeInvIp4), 1u);
    (*p)->Close();
    (*p)->Close();  // a second close does nothing
    std::remove(path.c_str());
  }
}

TEST(PcapOffline, FilterIsInstalledAndRecordedOnlyOnSuccess) {
  FrameSpec a, b;
  // Differs from the other frame only in its destination port, the one thing the filter tests.
  b.dport = 9999;
  const std::string path = tempPath("filter.pcap");
  WritePcap(path, 1, {{BuildFrame(a)}, {BuildFrame(b)}, {BuildFrame(a)}});
  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p) << p.error();

  // The unclosed parenthesis makes the compile fail. The handle must stay usable, since a valid
  // filter is set on it next.
  auto bad = (*p)->Setfilter("tcp and (");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();
  EXPECT_TRUE((*p)->Filters.empty());

  // The backslash belongs to the filter language: tcp is a keyword there and must be escaped to
  // serve as a protocol name.
  auto n = (*p)->Setfilter("ip proto \\tcp and dst port 27017");
  ASSERT_TRUE(n) << n.error();
  EXPECT_GT(*n, 0u);
  EXPECT_EQ((*p)->Filters, std::vector<std::string>{"ip proto \\tcp and dst port 27017"});
  EXPECT_EQ(readAll(**p).size(), 2u);
  EXPECT_EQ((*p)->PacketCount(), 2u);  // the filter drops frames before the decoder
  std::remove(path.c_str());
}

TEST(PcapOffline, ConsumerCanStopTheLoop) {
  FrameSpec s;
  const std::string path = tempPath("stop.pcap");
  WritePcap(path, 1, std::vector<RawFrame>(10, RawFrame{BuildFrame(s)}));
  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p) << p.error();
  int calls = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls == 2; });
  // Returning true from the second call ends the loop, leaving eight of the ten records
  // undelivered.
  EXPECT_EQ(calls, 2);
  std::remove(path.c_str());
}

TEST(PcapOffline, ConsumerFaultEndsTheLoopAndReachesTheCaller) {
  FrameSpec s;
  const std::string path = tempPath("fault.pcap");
  WritePcap(path, 1, std::vector<RawFrame>(5, RawFrame{BuildFrame(s)}));
  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p) << p.error();
  int calls = 0;
  // The exception must leave the loop with its type intact, and the four remaining records must
  // not be delivered.
  EXPECT_THROW((*p)->LoopWithCallbackAllocless(0,
                                               [&](TcpPacket&) -> bool {
                                                 ++calls;
                                                 throw std::runtime_error("consumer fault");
                                               }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  (*p)->Close();
  // A closed handle neither loops nor takes a filter.
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls > 0; });
  // The callback would have raised the count, so an unchanged 1 proves that it did not run.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE((*p)->Setfilter("tcp"));
  std::remove(path.c_str());
}

TEST(PcapOffline, StreamFromAnOpenFile) {
  FrameSpec s;
  s.payload = Bytes("from a stream");
  const std::string path = tempPath("stream.pcap");
  // The link type in the file header and the one the frame is built for must agree, so the spec
  // sets 113 as well.
  WritePcap(path, 113, {{BuildFrame([] {
              FrameSpec f;
              f.link = 113;
              f.payload = Bytes("from a stream");
              return f;
            }())}});
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The test passes the stream on and does not close it itself.
  auto p = Pcap::OpenOfflineStream(f);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->Datalink(), 113);
  auto seen = readAll(**p);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "from a stream");
  std::remove(path.c_str());
}

TEST(PcapOffline, UnreadableFilesGiveTheLibraryError) {
  auto empty = Pcap::OpenOffline("");
  ASSERT_FALSE(empty);
  // This fixed text is expected on every platform, not only on the one it mentions.
  EXPECT_EQ(empty.error(), "OpenOffline() requires a filename on Windows");

  auto missing = Pcap::OpenOffline(tempPath("does-not-exist.pcap"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  const std::string garbage = tempPath("garbage.pcap");
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before it is opened as a capture.
  std::ofstream(garbage) << "this is not a capture file at all";
  auto g = Pcap::OpenOffline(garbage);
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().empty());

  // Cut inside the file header, then inside a packet record.
  FrameSpec s;
  s.payload = Bytes("some payload bytes");
  const std::string whole = tempPath("whole.pcap");
  WritePcap(whole, 1, {{BuildFrame(s)}, {BuildFrame(s)}});
  const auto size = std::filesystem::file_size(whole);
  // 10 lies inside the 24-byte file header. Dropping 7 bytes cuts into the 18-byte payload of the
  // second packet and leaves the first record whole. The braces on 10 give both values the same
  // type, which the list requires.
  for (uintmax_t cut : {uintmax_t{10}, size - 7}) {
    SCOPED_TRACE(cut);
    const std::string truncated = tempPath("truncated.pcap");
    std::filesystem::copy_file(whole, truncated, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(truncated, cut);
    auto t = Pcap::OpenOffline(truncated);
    // A damaged file may fail at open or only while reading, and both outcomes are accepted. A
    // failed open must give a message.
    if (!t) {
      EXPECT_FALSE(t.error().empty());
    } else {
      EXPECT_EQ(readAll(**t).size(), 1u);  // the complete first record only
    }
    std::remove(truncated.c_str());
  }
  std::remove(whole.c_str());
  std::remove(garbage.c_str());
}

TEST(PcapLive, SetterAndActivationFailuresCarryTheStatusNumber) {
  // Creating the handle does not look for the device, so an unknown name is first refused by
  // Activate(). The setters are called before that, while the handle is not yet active.
  auto p = Pcap::Create("qvnosuchdev0");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->Device, "qvnosuchdev0");  // Linux names are used as given
  auto neg = (*p)->SetBufferSize(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "negative buffer size");
  ASSERT_TRUE((*p)->SetSnaplen(1500));
  EXPECT_EQ((*p)->Snaplen, 1500);
  ASSERT_TRUE((*p)->SetTimeout(10));
  EXPECT_EQ((*p)->Timeout, 10);
  auto act = (*p)->Activate();
  ASSERT_FALSE(act);
  // No such device, or no permission when not running as root.
  EXPECT_TRUE(act.error() == "(errnum=-5)" || act.error() == "(errnum=-8)") << act.error();
}

TEST(Stat, StringSumsTheDecodeFailures) {
  Stat st;
  // The text shows only the sum over all kinds, 3 + 4 = 7, not the single entries.
  st.DecodeErr = {{"eth", 3}, {"inv4", 4}};
  st.Captured = 10;
  st.Received = 11;
  st.Dropped = 1;
  st.IfDropped = 2;
  EXPECT_EQ(st.String(), "Captured: 10\nDecodeErr: 7\nReceived: 11\nDropped: 1\nIfDropped: 2");
}

// A hand-built library device list, to check the listing rules without real devices.
class FakeDevList {
 public:
  // Stores the data without linking the entries, since the vectors may move them as they grow. The
  // name pointer is kept as given, so callers must pass text that outlives the list, such as a
  // literal.
  void add(const char* name, bpf_u_int32 flags, std::vector<std::string> addrs) {
    auto& d = devs_.emplace_back(pcap_if_t{});
    d.name = const_cast<char*>(name);
    d.description = const_cast<char*>("desc");
    d.flags = flags;
    auto& list = addrs_.emplace_back();
    for (const auto& a : addrs) {
      // Allocated separately so that its address stays the same when storage_ grows; the
      // pcap_addr_t entry points straight at it.
      auto& ss = storage_.emplace_back(std::make_unique<sockaddr_storage>());
      auto ip = IpAddr::Parse(a);
      if (ip->len == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(ss.get());
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, ip->bytes.data(), 4);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(ss.get());
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, ip->bytes.data(), 16);
      }
      list.push_back(
          pcap_addr_t{nullptr, reinterpret_cast<sockaddr*>(ss.get()), nullptr, nullptr, nullptr});
    }
  }
  // Sets the next and address pointers once the vectors have their final size. Call it after the
  // last add(), because a later one could move the entries; the result is valid only while this
  // object lives.
  const pcap_if_t* link() {
    for (size_t i = 0; i < devs_.size(); ++i) {
      auto& list = addrs_[i];
      // Written as j + 1 < size because size - 1 would wrap around for a device without addresses.
      for (size_t j = 0; j + 1 < list.size(); ++j) list[j].next = &list[j + 1];
      devs_[i].addresses = list.empty() ? nullptr : list.data();
      devs_[i].next = i + 1 < devs_.size() ? &devs_[i + 1] : nullptr;
    }
    return devs_.data();
  }

 private:
  std::vector<pcap_if_t> devs_;
  std::vector<std::vector<pcap_addr_t>> addrs_;
  std::vector<std::unique_ptr<sockaddr_storage>> storage_;
};

std::vector<std::string> names(const std::vector<Interface>& l) {
  std::vector<std::string> out;
  for (const auto& i : l) out.push_back(i.Name);
  return out;
}

std::vector<std::string> texts(const std::vector<IpAddr>& l) {
  std::vector<std::string> out;
  for (const auto& i : l) out.push_back(i.String());
  return out;
}

// The loopback device stands third in the input but must come out last. It is kept although it has
// no address of its own, whereas an ordinary device without one is dropped.
TEST(ListInterfaces, NpcapLoopbackComesLastWithEveryAddress) {
  FakeDevList l;
  l.add("\\Device\\NPF_{A}", PCAP_IF_UP, {"10.0.0.5", "fe80::1"});
  l.add("\\Device\\NPF_{B}", PCAP_IF_UP, {});  // no address: dropped
  l.add("\\Device\\NPF_Loopback", PCAP_IF_UP | PCAP_IF_LOOPBACK, {});
  l.add("\\Device\\NPF_{C}", PCAP_IF_UP, {"10.0.0.6", "10.0.0.5", "127.0.0.1"});
  auto got = ListInterfaces(l.link(), "\\Device\\NPF_Loopback");
  ASSERT_EQ(names(got), (std::vector<std::string>{"\\Device\\NPF_{A}", "\\Device\\NPF_{C}",
                                                  "\\Device\\NPF_Loopback"}));
  EXPECT_EQ(texts(got.back().Addresses),
            (std::vector<std::string>{"10.0.0.5", "fe80::1", "10.0.0.6", "127.0.0.1", "::1"}));
  EXPECT_EQ(got.back().Flags, kIfUp | kIfLoopback);
  // A pcap_if_t has no hardware address, so the listing supplies fixed values: this one for the
  // loopback device, another for an ordinary one.
  EXPECT_EQ(got.back().HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  EXPECT_EQ(got.front().HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(got.front().Description, "desc");
}

TEST(ListInterfaces, AnEmptyNameEndsTheWalk) {
  FakeDevList l;
  l.add("eth0", PCAP_IF_UP, {"10.0.0.5"});
  l.add("eth1", 0, {"10.0.0.6"});
  l.add("", PCAP_IF_UP, {"10.0.0.7"});
  l.add("eth3", PCAP_IF_UP, {"10.0.0.8"});
  auto got = ListInterfaces(l.link(), "");
  // eth3 is missing as well: an empty name stops the walk instead of skipping one entry.
  EXPECT_EQ(names(got), (std::vector<std::string>{"eth0", "eth1"}));
  EXPECT_EQ(got[0].Flags, kIfUp);
  EXPECT_EQ(got[1].Flags, 0u);  // libpcap on Linux says whether the device is up
}

TEST(FindAllDevs, ListsTheLoopbackDeviceWithItsAddresses) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs) << devs.error();
  for (const auto& d : *devs) {
    EXPECT_FALSE(d.Addresses.empty()) << d.Name;
    // The Linux pseudo-device that captures on all interfaces must not be offered.
    EXPECT_NE(d.Name, "any");
  }
  auto lo = FindOneDev("lo");
  ASSERT_TRUE(lo) << lo.error();
  EXPECT_TRUE(lo->Flags & kIfLoopback);
  auto addrs = texts(lo->Addresses);
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
  auto none = FindOneDev("qvnosuchdev0");
  ASSERT_FALSE(none);
  // A name that is not found gives the shared end-of-data error, not a message of its own.
  EXPECT_EQ(none.error(), kEndOfData);
}

TEST(DeviceName, NpcapPrefixRule) {
  EXPECT_EQ(platform::NpcapDeviceName("{1234-ABCD}"), "\\Device\\NPF_{1234-ABCD}");
  // A name that already has the prefix stays as it is, so applying the rule twice does no harm. An
  // empty name yields the bare prefix.
  EXPECT_EQ(platform::NpcapDeviceName("\\Device\\NPF_{X}"), "\\Device\\NPF_{X}");
  EXPECT_EQ(platform::NpcapDeviceName(""), "\\Device\\NPF_");
#ifndef _WIN32
  EXPECT_EQ(platform::NormalizeCaptureDeviceName("eth0"), "eth0");
#endif
}

TEST(GetCSlice, BytesBeforeTheFirstZero) {
  // Two zeros, to show that the slice ends at the first one and leaves the terminator out.
  const uint8_t text[] = {'a', 'b', 0, 'c', 0};
  auto s = GetCSlice(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 2u);
  // The result is a view of the input, not a copy, so it lives only as long as the buffer.
  EXPECT_EQ(s->data(), text);
  EXPECT_EQ(GetCSlice(std::span<const uint8_t>(text, 0)).error(), kEndOfData);
  // Bytes without a terminator are an error, not a slice of the whole input.
  EXPECT_EQ(GetCSlice(std::span<const uint8_t>(text, 2)).error(), kEndOfData);
  // A zero in first place is a valid empty string, unlike the empty input above, which is an
  // error.
  EXPECT_TRUE(GetCSlice(std::span<const uint8_t>(text + 2, 1))->empty());
}

}  // namespace
}  // namespace qv::capture
