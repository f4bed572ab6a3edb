/*
 * Checks a reader that walks over a stream of TCP packets, and the stream's release of payload
 * memory. The reader's position is a packet index plus an offset in that packet, and it reads
 * across packets as long as they form a run: sequence numbers continue and the ACK number stays
 * the same. A read or search that the run cannot satisfy leaves the position where it was.
 * Trimming and clearing change the stream itself, so later positions count from what is left.
 */
#include "tcp/stream.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <deque>
#include <memory>
#include <string>

using qv::capture::TcpPacket;
using qv::tcp::Offset;
using qv::tcp::PayloadStatsResult;
using qv::tcp::StreamError;
using qv::tcp::TcpReader;
using qv::tcp::tcpStream;

namespace {

// Packets whose payloads live in the fixture; the stream refers to them.
struct StreamFixture {
  // Deques, because the stream keeps pointers to the packets and the packets keep views of the
  // strings; growing a deque at its end moves neither. The stream is declared last and so is
  // destroyed before what it points to.
  std::deque<std::string> payloads;
  std::deque<TcpPacket> packets;
  tcpStream stream;

  // The default ACK number is the same for each packet, so packets form one run as long as their
  // sequence numbers continue.
  TcpPacket& add(const std::string& payload, uint32_t seq, uint32_t ack = 7) {
    payloads.push_back(payload);
    TcpPacket& p = packets.emplace_back();
    p.Seq = seq;
    p.AckSeq = ack;
    p.SrcAddr0 = 0x0100007f;
    p.Source = 40000;
    p.Payload = {reinterpret_cast<const uint8_t*>(payloads.back().data()), payload.size()};
    stream.insert(stream.size(), &p);
    return p;
  }
};

std::string str(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}
// Only a view: the text behind it has to outlive its use.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(TcpReader, ReadsAcrossContinuingPacketsAllOrNothing) {
  StreamFixture f;
  f.add("0123456789", 100);
  f.add("abcde", 110);
  TcpReader r(f.stream);
  uint8_t buf[16];
  auto res = r.Read({buf, 12});
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.n, 12u);
  EXPECT_EQ(std::string(buf, buf + 12), "0123456789ab");
  // 12 bytes are the 10 of the first packet and 2 of the second.
  EXPECT_EQ(r.Save(), (Offset{1, 2}));

  TcpReader r2(f.stream);
  res = r2.Read({buf, 16});
  EXPECT_TRUE(res.eof);
  // On failure n tells how many bytes were available, here 10 + 5, although none were consumed.
  EXPECT_EQ(res.n, 15u);
  EXPECT_EQ(r2.Save(), (Offset{0, 0}));
}

TEST(TcpReader, ExactReadStopsAtEndOfPacketNotStartOfNext) {
  StreamFixture f;
  f.add("0123456789", 100);
  f.add("abcde", 110);
  TcpReader r(f.stream);
  uint8_t buf[10];
  ASSERT_TRUE(r.Read(buf).ok());
  // The position stays behind the last byte of packet 0 instead of moving to {1, 0}. The used-up
  // packet no longer counts in the statistics, and the next read steps over to packet 1.
  EXPECT_EQ(r.Save(), (Offset{0, 10}));
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 1, 5}));
  EXPECT_EQ(r.ReadByte(), 'a');
}

TEST(TcpReader, RunEndsAtChangedAckOrSequenceGap) {
  struct Case {
    const char* name;
    // The first packet covers 100 to 109, so only 110 continues it.
    uint32_t seq2, ack2;
    PayloadStatsResult stats;
  };
  for (const Case& c :
       {Case{"different ack", 110, 8, {2, 1, 10}}, Case{"one byte gap", 111, 7, {2, 1, 10}},
        Case{"continues", 110, 7, {2, 2, 15}}}) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.add("0123456789", 100);
    f.add("abcde", c.seq2, c.ack2);
    TcpReader r(f.stream);
    EXPECT_EQ(r.PayloadStats(), c.stats);
    EXPECT_EQ(r.RemainingBytes(), c.stats.readableBytes);
    uint8_t buf[11];
    // 11 bytes need both packets, so the read succeeds only when they form one run.
    EXPECT_EQ(r.Read(buf).ok(), c.stats.readableBytes >= 11);
  }
}

TEST(TcpReader, SequenceWrapsAroundWithinARun) {
  StreamFixture f;
  // Takes 0xfffffffe, 0xffffffff, 0 and 1, so the next sequence number is 2.
  f.add("abcd", 0xfffffffe);
  f.add("ef", 2);
  TcpReader r(f.stream);
  EXPECT_EQ(r.RemainingBytes(), 6u);
}

TEST(TcpReader, MultiBytePatternSplitAcrossPackets) {
  StreamFixture f;
  f.add("GET / HTTP/1.1\r", 100);
  f.add("\n\r\nrest", 115);
  TcpReader r(f.stream);
  auto line = r.ReadMultiBytes(bytes("\r\n\r\n"));
  ASSERT_TRUE(line);
  EXPECT_EQ(str(*line), "GET / HTTP/1.1\r\n\r\n");
  // The match ends 3 bytes into the second packet, right after the pattern's last byte.
  EXPECT_EQ(r.Save(), (Offset{1, 3}));

  TcpReader r2(f.stream);
  auto stripped = r2.ReadMultiBytesStripped(bytes("\r\n"));
  ASSERT_TRUE(stripped);
  EXPECT_EQ(str(*stripped), "GET / HTTP/1.1");

  TcpReader r3(f.stream);
  EXPECT_FALSE(r3.ReadMultiBytes(bytes("zz")));
  EXPECT_EQ(r3.Save(), (Offset{0, 0}));
  auto empty = r3.ReadMultiBytes({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A partial match of the pattern's start right before the end of the run.
  TcpReader r4(f.stream);
  // The data ends in "st", the first two bytes of the pattern. The search must neither report a
  // match nor read past the run.
  EXPECT_FALSE(r4.ReadMultiBytes(bytes("strange")));
  auto word = r4.ReadBytes('/');
  ASSERT_TRUE(word);
  EXPECT_EQ(str(*word), "GET /");
}

TEST(TcpReader, SeekAndSkip) {
  StreamFixture f;
  f.add("0123456789", 100);
  f.add("abcde", 110);
  TcpReader r(f.stream);
  ASSERT_TRUE(r.Skip(3).ok());
  auto bad = r.Seek(3, 2);
  EXPECT_TRUE(bad.eof);
  EXPECT_EQ(r.Save(), (Offset{0, 3}));
  // Seeking from the start goes back to the beginning even when the target lies past the 15 bytes,
  // unlike the failed seek from the end above.
  auto far = r.Seek(100, 0);
  EXPECT_TRUE(far.eof);
  EXPECT_EQ(far.n, 15u);
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
  ASSERT_TRUE(r.Seek(12, 1).ok());
  EXPECT_EQ(r.Save(), (Offset{1, 2}));
  EXPECT_EQ(r.ReadByte(), 'c');
}

TEST(TcpReader, TrimAndSaveKeepsFromTheCurrentPacket) {
  StreamFixture f;
  for (uint32_t i = 0; i < 4; ++i) f.add("0123456789", 100 + 10 * i);
  TcpReader r(f.stream);
  ASSERT_TRUE(r.Skip(27).ok());
  EXPECT_EQ(r.Save(), (Offset{2, 7}));
  // 27 bytes are two whole packets and 7 bytes of the third. The two are dropped, so the index
  // becomes 0 while the offset stays 7.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 7}));
  EXPECT_EQ(f.stream.size(), 2u);
  EXPECT_EQ(r.ReadByte(), '7');
}

TEST(TcpReader, LoadValidatesThePosition) {
  StreamFixture f;
  f.add("0123456789", 100);
  TcpReader r(f.stream);
  r.Load({1, 0});  // the end of the stream is a valid position
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  struct Case {
    Offset at;
    const char* message;
  };
  // An offset may equal the payload length, as after an exact read, but not exceed it; the index
  // may equal the packet count only with offset 0.
  for (const Case& c :
       {Case{{0, 11}, "validateStream ix=0 len(packets)=1 ; ofs=11 > len(payload)=10"},
        Case{{2, 0}, "validateStream ix=2 > len(packets)=1 ; ofs=0"},
        Case{{1, 3}, "validateStream ix=1 len(packets)=1 packets[ix] == nil ; ofs=3"}}) {
    try {
      r.Load(c.at);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const StreamError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(TcpReader, OriginIsTheFirstPacketsSource) {
  StreamFixture f;
  f.add("x", 1);
  TcpReader r(f.stream);
  EXPECT_EQ(r.GetOrigin(), "127.0.0.1:40000");
  r.Clear();
  EXPECT_TRUE(f.stream.empty());
  EXPECT_FALSE(r.ReadByte());
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator statistics (its interface header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Heap bytes in use, from the sanitizer's allocator when there is one, else from the C
// library's.
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Blocks that glibc maps separately are not included here, but 16 KiB payloads are below its
  // default threshold for that.
  return mallinfo2().uordblks;
#endif
}

}  // namespace

// Dropping a stream's payloads for memory gives the saved copies' bytes back: the
// packets keep their place in sequence, not what they held.
TEST(TcpStream, DroppedPayloadsReleaseTheirMemory) {
  constexpr uint32_t kPackets = 64, kSize = 16384;
  const std::string payload(kSize, 'p');
  tcpStream stream;
  // Taken after the shared payload string exists, so only the stream's own memory is measured.
  const size_t before = liveHeapBytes();
  for (uint32_t i = 0; i < kPackets; ++i) {
    auto p = std::make_unique<TcpPacket>();
    p->Seq = 100 + i * kSize;
    p->Payload = bytes(payload);
    // Until here the packet only views the shared string; Save gives it a copy of its own, and
    // that memory is what the test follows.
    p->Save();
    stream.pushOwned(std::move(p));
  }
  const size_t held = liveHeapBytes() - before;
  ASSERT_GE(held, kPackets * kSize);
  stream.dropPayloads();
  EXPECT_EQ(stream.bytes(), 0u);
  EXPECT_EQ(stream.size(), kPackets);
  // 64 payloads of 16384 bytes are 1 MiB. All of it has to be gone, with less than one payload of
  // slack for the allocator.
  EXPECT_LT(liveHeapBytes() - before, held - kPackets * kSize + kSize);
  EXPECT_EQ(stream.at(kPackets - 1).Seq, 100 + (kPackets - 1) * kSize);
}
