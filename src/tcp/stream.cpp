/*
 * Holds the packets of one direction of a connection as a vector of entries and reads contiguous
 * bytes out of them in place. The stream updates its own byte count with every change, while the
 * process-wide total follows only when that count is published. A reader position is a packet
 * index plus an offset into that packet's payload; walk works out where a read would end, and Read
 * and Seek move there only when the full amount was available. Trimming removes packets from the
 * front, which shifts the indexes, so positions saved before a trim no longer apply.
 */
#include "tcp/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qv::tcp {

namespace {
std::atomic<uint64_t> bufferedBytesTotal{0};
std::atomic<uint64_t> droppedForMemory{0};
}  // namespace

void tcpStream::CountDroppedForMemory() {
  droppedForMemory.fetch_add(1, std::memory_order_relaxed);
}

uint64_t tcpStream::DroppedForMemory() {
  return droppedForMemory.load(std::memory_order_relaxed);
}

uint64_t tcpStream::BufferedBytesTotal() {
  return bufferedBytesTotal.load(std::memory_order_relaxed);
}

void tcpStream::AddInFlight(int64_t delta) {
  // A negative delta becomes a huge unsigned value whose addition wraps: -500 is added as 2^64 -
  // 500 and lowers the total by 500.
  bufferedBytesTotal.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
}

tcpStream::~tcpStream() {
  // Takes back the published share rather than bytes_, because changes since the last publish
  // never reached the total.
  const uint64_t mine = published_.load(std::memory_order_relaxed);
  if (mine != 0) bufferedBytesTotal.fetch_sub(mine, std::memory_order_relaxed);
}

void tcpStream::publishSlow() {
  const uint64_t mine = published_.load(std::memory_order_relaxed);
  // The unsigned difference also works when the stream shrank: with 1000 published and 400 held it
  // adds 2^64 - 600, which wraps to a decrease of 600.
  bufferedBytesTotal.fetch_add(bytes_ - mine, std::memory_order_relaxed);
  published_.store(bytes_, std::memory_order_relaxed);
}

void tcpStream::insert(uint32_t i, TcpPacket* pkt) {
  entries_.insert(entries_.begin() + i, Entry{pkt, nullptr});
  account(static_cast<int64_t>(pkt->Payload.size()));
}

void tcpStream::saveAt(uint32_t i, std::unique_ptr<TcpPacket>* donor) {
  Entry& e = entries_[i];
  if (e.owned) return;
  if (donor && donor->get() == e.pkt) {
    // The packet keeps its heap address when ownership moves, so e.pkt stays valid. The donor is
    // null afterwards, so the remaining entries of a saveAll get copies.
    e.owned = std::move(*donor);
    return;
  }
  e.owned = std::make_unique<TcpPacket>(*e.pkt);
  e.owned->Save();
  // Repointed last, since the copy above still reads through the old pointer.
  e.pkt = e.owned.get();
}

void tcpStream::saveAll(std::unique_ptr<TcpPacket>* donor) {
  for (uint32_t i = 0; i < size(); ++i) saveAt(i, donor);
}

void tcpStream::pushOwned(std::unique_ptr<TcpPacket> pkt) {
  // Fetched before the move below, which leaves pkt null.
  TcpPacket* raw = pkt.get();
  entries_.push_back(Entry{raw, std::move(pkt)});
  account(static_cast<int64_t>(raw->Payload.size()));
}

void tcpStream::dropFront(uint32_t n) {
  n = std::min<uint32_t>(n, size());
  int64_t freed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const TcpPacket& p = *entries_[i].pkt;
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    // The mark only moves forward: with delivered at 200, dropping a packet that ends at 150
    // leaves it at 200.
    if (!delivered || SeqBefore(*delivered, end)) delivered = end;
    freed += static_cast<int64_t>(p.Payload.size());
  }
  entries_.erase(entries_.begin(), entries_.begin() + n);
  account(-freed);
}

void tcpStream::dropPayloads() {
  for (auto& e : entries_) {
    if (e.owned) {
      e.owned->DropPayload();
    } else {
      e.pkt->Payload = {};
    }
  }
  // Brings bytes_ to 0 in one step; publishing right after lets the process-wide total drop
  // without waiting for the connection's step to end.
  account(-static_cast<int64_t>(bytes_));
  PublishBytes();
}

namespace {
uint32_t plen(const TcpPacket& p) {
  return static_cast<uint32_t>(p.Payload.size());
}

// Packet b continues packet a within a run that started with acknowledgement `ack`.
bool continues(const TcpPacket& a, const TcpPacket& b, uint32_t ack) {
  // The sum wraps at 2^32 as sequence numbers do: Seq 4294967290 with 10 bytes is continued by Seq
  // 4.
  return a.AckSeq == ack && b.AckSeq == ack && static_cast<uint32_t>(a.Seq + plen(a)) == b.Seq;
}
}  // namespace

// With payloads of 10 and 20 bytes in one run, offset 4 and want 15, it takes 6 bytes from the
// first packet and 9 from the second, ending at the second with offset 9.
TcpReader::Walk TcpReader::walk(uint64_t want, uint8_t* out) const {
  const tcpStream& s = *stream_;
  Walk w{0, ix_, offset_};
  uint32_t n = s.size();
  if (ix_ >= n) return w;
  const TcpPacket& first = s.at(ix_);
  if (offset_ > plen(first)) return w;  // invalid; validate() reports it on Load
  uint32_t ack = first.AckSeq;
  uint64_t c = std::min<uint64_t>(plen(first) - offset_, want);
  if (out && c) std::memcpy(out, first.Payload.data() + offset_, c);
  w.taken = static_cast<uint32_t>(c);
  w.offset = offset_ + w.taken;
  // Ends as soon as want is met, so a read up to a packet's last byte leaves the position on that
  // packet with the offset equal to its length, not at the start of the next.
  for (uint32_t j = ix_ + 1; w.taken < want && j < n; ++j) {
    const TcpPacket& prev = s.at(j - 1);
    const TcpPacket& p = s.at(j);
    if (!continues(prev, p, ack)) break;
    uint64_t take = std::min<uint64_t>(plen(p), want - w.taken);
    if (out && take) std::memcpy(out + w.taken, p.Payload.data(), take);
    w.taken += static_cast<uint32_t>(take);
    w.ix = j;
    w.offset = static_cast<uint32_t>(take);
  }
  return w;
}

ReadResult TcpReader::Read(std::span<uint8_t> buf) {
  Walk w = walk(buf.size(), buf.data());
  // The position stays, but the first w.taken bytes of buf have already been overwritten.
  if (w.taken < buf.size()) return {w.taken, true};
  ix_ = w.ix;
  offset_ = w.offset;
  return {w.taken, false};
}

std::optional<uint8_t> TcpReader::ReadByte() {
  uint8_t b = 0;
  if (!Read({&b, 1}).ok()) return std::nullopt;
  return b;
}

std::optional<uint32_t> TcpReader::find(std::span<const uint8_t> pattern) const {
  // The run's bytes are scattered over packets; walk them without copying, keeping a
  // small window of candidate starts for multi-byte patterns.
  const tcpStream& s = *stream_;
  uint32_t n = s.size();
  if (ix_ >= n || pattern.empty()) return std::nullopt;
  uint32_t ack = s.at(ix_).AckSeq;
  // Collect the run as spans (at most the stream length of them).
  std::vector<std::span<const uint8_t>> parts;
  const TcpPacket& first = s.at(ix_);
  if (offset_ > plen(first)) return std::nullopt;
  parts.push_back(first.Payload.subspan(offset_));
  for (uint32_t j = ix_ + 1; j < n && continues(s.at(j - 1), s.at(j), ack); ++j)
    parts.push_back(s.at(j).Payload);
  // Distance from the reader's position to the start of the part being scanned.
  uint32_t base = 0;
  for (size_t pi = 0; pi < parts.size(); ++pi) {
    auto part = parts[pi];
    for (size_t k = 0; k < part.size(); ++k) {
      if (part[k] != pattern[0]) continue;
      // Compare the rest across following parts.
      size_t matched = 1, qi = pi, qk = k + 1;
      while (matched < pattern.size()) {
        // Steps over used-up and empty parts. For pattern "bc" over parts "ab" and "cd", the match
        // starts at k = 1 and goes on at qi = 1, qk = 0, so 1 is returned.
        while (qi < parts.size() && qk >= parts[qi].size()) {
          ++qi;
          qk = 0;
        }
        // Any later start has even fewer bytes after it, so the search can end here.
        if (qi >= parts.size()) return std::nullopt;  // the run ends inside the pattern
        if (parts[qi][qk] != pattern[matched]) break;
        ++matched;
        ++qk;
      }
      if (matched == pattern.size()) return base + static_cast<uint32_t>(k);
    }
    base += static_cast<uint32_t>(part.size());
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadBytes(uint8_t delim) {
  return ReadMultiBytes({&delim, 1});
}

std::optional<std::vector<uint8_t>> TcpReader::ReadMultiBytes(std::span<const uint8_t> pattern) {
  if (pattern.empty()) return std::vector<uint8_t>{};
  auto at = find(pattern);
  if (!at) return std::nullopt;
  // find only reports a pattern that lies whole in the run, so one read covers everything: 2
  // pattern bytes at distance 5 make 7.
  std::vector<uint8_t> out(*at + pattern.size());
  if (!Read(out).ok()) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadMultiBytesStripped(
    std::span<const uint8_t> pattern) {
  auto out = ReadMultiBytes(pattern);
  // Only the returned copy loses the pattern; the reader has moved past it.
  if (out) out->resize(out->size() - pattern.size());
  return out;
}

ReadResult TcpReader::Seek(int64_t distance, int origin) {
  if (origin == 0) {
    ix_ = offset_ = 0;
  } else if (origin != 1) {
    return {0, true};
  }
  if (distance < 0) return {0, true};
  // Without a destination, walk only counts, so skipping follows the same run rules as reading.
  Walk w = walk(static_cast<uint64_t>(distance), nullptr);
  if (w.taken < static_cast<uint64_t>(distance)) return {w.taken, true};
  ix_ = w.ix;
  offset_ = w.offset;
  return {w.taken, false};
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const tcpStream& s = *stream_;
  uint32_t n = s.size();
  if (ix_ >= n) return {};
  PayloadStatsResult r;
  const TcpPacket& cur = s.at(ix_);
  r.packetsLeft = n - ix_;
  // A fully read current packet no longer counts as left. In a run of 10, 0 and 5 bytes with
  // offset 10, the result is 2 packets left, 1 readable packet and 5 readable bytes.
  if (offset_ >= plen(cur)) --r.packetsLeft;
  uint32_t ack = cur.AckSeq;
  if (offset_ < plen(cur)) {
    ++r.readablePackets;
    r.readableBytes += plen(cur) - offset_;
  }
  for (uint32_t j = ix_ + 1; j < n && continues(s.at(j - 1), s.at(j), ack); ++j) {
    if (plen(s.at(j)) == 0) continue;
    ++r.readablePackets;
    r.readableBytes += plen(s.at(j));
  }
  return r;
}

std::string TcpReader::GetOrigin() const {
  if (stream_->empty()) return {};
  return stream_->at(0).GetSrc();
}

void TcpReader::Load(Offset o) {
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
  validate();
}

Offset TcpReader::TrimAndSave() {
  // The current packet becomes entry 0, so offset_ stays as it is; its bytes already read remain
  // held until the packet itself is trimmed.
  stream_->eraseFront(ix_);
  ix_ = 0;
  return Save();
}

void TcpReader::Clear() {
  stream_->clear();
  ix_ = offset_ = 0;
}

void TcpReader::validate() const {
  uint32_t n = stream_->size();
  if (ix_ > n)
    throw StreamError(
        fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", ix_, n, offset_));
  // One past the last packet is a legal position, but only with offset 0, as there is no payload
  // to point into.
  if (ix_ == n) {
    if (offset_ != 0)
      throw StreamError(fmt::format(
          "validateStream ix={} len(packets)={} packets[ix] == nil ; ofs={}", ix_, n, offset_));
    return;
  }
  uint32_t len = plen(stream_->at(ix_));
  // An offset equal to the length is valid: it is where a read that used up the packet stops.
  if (offset_ > len)
    throw StreamError(fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}",
                                  ix_, n, offset_, len));
}

}  // namespace qv::tcp
