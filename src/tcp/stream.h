// One direction of a tracked connection and the reader a protocol decoder consumes it with.
//
// The reader never gathers bytes into one buffer: it walks the packets' payloads in place.
// It only ever reads a contiguous run: from its current packet on, through following
// packets as long as each continues the previous one (same acknowledgement number as the
// packet where the read started, and sequence numbers that follow on without a gap). Data
// after a gap or after the other side spoke cannot be reached until what precedes it has
// been trimmed away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "tcp/seq.h"

namespace qv::tcp {

using capture::TcpPacket;

// A stream position found inconsistent with its stream. It aborts the processing of the
// connection (its task drops the connection; on the capture thread capture ends).
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The packets of one direction not yet consumed, in sequence order.
//
// An entry refers either to the capture handle's reusable record (only while the current
// push runs) or to a private saved copy the stream owns.
// What one stream direction of a connection may hold: a message of the largest size
// the protocol allows (48 MB) fits.
inline constexpr uint64_t kStreamByteBudget = 64ull << 20;
// What the buffered data of every stream of the process may hold together; above it the
// sniffer drops the buffers of the longest-stalled connections first.
inline constexpr uint64_t kBufferedBytesCap = 512ull << 20;

class tcpStream {
 public:
  uint32_t lastAck = 0;  // acknowledgement number of the last packet accepted
  uint32_t lastSeq = 0;  // sequence number of the last packet accepted
  // The sequence number after the last byte that left the stream (delivered, flushed or
  // dropped); unknown until something has left. Data before it is a late retransmission.
  std::optional<uint32_t> delivered;

  tcpStream() = default;
  tcpStream(const tcpStream&) = delete;
  tcpStream& operator=(const tcpStream&) = delete;
  ~tcpStream();

  // Payload bytes this stream holds, and those of every stream of the process (what
  // buffered stream data costs, for the memory cap).
  uint64_t bytes() const { return bytes_; }
  static uint64_t BufferedBytesTotal();
  // Brings the process-wide total up to date with this stream. The stream's own count
  // follows every packet; the shared total, an atomic the streams of every thread add
  // to, only changes when the connection's step ends (tcpConnection publishes then), so
  // a packet taken in and consumed within one step costs no atomic update at all.
  void PublishBytes() {
    if (bytes_ != published_.load(std::memory_order_relaxed)) publishSlow();
  }
  // This stream's share of the total as last published; other threads may read it.
  uint64_t publishedBytes() const { return published_.load(std::memory_order_relaxed); }
  // Data on its way into some stream (a packet queued for a connection's task) counts
  // toward the total as well, from when it is queued until the task takes it.
  static void AddInFlight(int64_t delta);
  // Streams whose buffered data was dropped to keep memory bounded (the byte budget of a
  // stream, or the process-wide cap): counted, and reported with the capture statistics.
  static void CountDroppedForMemory();
  static uint64_t DroppedForMemory();

  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  bool empty() const { return entries_.empty(); }
  TcpPacket& at(uint32_t i) { return *entries_[i].pkt; }
  const TcpPacket& at(uint32_t i) const { return *entries_[i].pkt; }
  TcpPacket& back() { return *entries_.back().pkt; }

  // Inserts a reference at index i (later entries move up).
  void insert(uint32_t i, TcpPacket* pkt);
  // Makes entry i a packet the stream owns: taken from `donor` when that is the packet
  // referred to, else a saved copy.
  void saveAt(uint32_t i, std::unique_ptr<TcpPacket>* donor = nullptr);
  // The same for every entry the stream does not own yet.
  void saveAll(std::unique_ptr<TcpPacket>* donor = nullptr);
  // Takes ownership of an already saved packet and appends it.
  void pushOwned(std::unique_ptr<TcpPacket> pkt);
  // Most calls find the stream already empty (the other side's turn began, or the message
  // was read and trimmed before), so that case stays inline.
  void eraseFront(uint32_t n) {
    if (n != 0 && !entries_.empty()) dropFront(n);
  }
  // Empties the stream; keeps its storage so a busy connection does not reallocate.
  void clear() { eraseFront(size()); }
  // Empties the payload of every packet (their place in sequence stays).
  void dropPayloads();

 private:
  struct Entry {
    TcpPacket* pkt = nullptr;
    std::unique_ptr<TcpPacket> owned;
  };
  void account(int64_t delta) {
    bytes_ = static_cast<uint64_t>(static_cast<int64_t>(bytes_) + delta);
  }
  void publishSlow();
  void dropFront(uint32_t n);

  std::vector<Entry> entries_;
  uint64_t bytes_ = 0;
  // This stream's share of the process-wide total: written by the stream's owner only.
  std::atomic<uint64_t> published_{0};
};

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  bool operator==(const Offset&) const = default;
};

// Outcome of a read that may fall short: `n` bytes were (or could be) taken; `eof` tells
// that fewer than wanted were available, in which case the position did not move.
struct ReadResult {
  uint32_t n = 0;
  bool eof = false;
  bool ok() const { return !eof; }
};

struct PayloadStatsResult {
  uint32_t packetsLeft = 0;
  uint32_t readablePackets = 0;
  uint32_t readableBytes = 0;
  bool operator==(const PayloadStatsResult&) const = default;
};

class TcpReader {
 public:
  explicit TcpReader(tcpStream& stream) : stream_(&stream) {}

  // All or nothing: fills `buf` and advances, or reports how many bytes the run holds,
  // end-of-data, and stays put.
  ReadResult Read(std::span<uint8_t> buf);
  std::optional<uint8_t> ReadByte();
  // Bytes up to and including the first `delim` in the run.
  std::optional<std::vector<uint8_t>> ReadBytes(uint8_t delim);
  // Bytes up to and including the first occurrence of `pattern` in the run; an empty
  // pattern gives an empty result.
  std::optional<std::vector<uint8_t>> ReadMultiBytes(std::span<const uint8_t> pattern);
  std::optional<std::vector<uint8_t>> ReadMultiBytesStripped(std::span<const uint8_t> pattern);
  // origin 0: from the start of the stream; 1: from here; others: end-of-data.
  ReadResult Seek(int64_t distance, int origin);
  ReadResult Skip(int64_t distance) { return Seek(distance, 1); }
  // The bytes of the current packet from the position on, read in place: a message that
  // lies whole within them needs no copy. Advance moves past some of them.
  std::span<const uint8_t> Contiguous() const;
  void Advance(uint32_t n) { offset_ += n; }

  PayloadStatsResult PayloadStats() const;
  uint32_t RemainingBytes() const { return PayloadStats().readableBytes; }
  // RemainingBytes() == 0, without counting when the current packet has some left or is
  // the last one.
  bool AtEnd() const {
    return Contiguous().empty() && (ix_ + 1 >= stream_->size() || RemainingBytes() == 0);
  }
  // The source endpoint of the stream's first packet (the client, on a request stream).
  std::string GetOrigin() const;

  Offset Save() const { return {ix_, offset_}; }
  void Load(Offset o);
  // Drops every packet before the current one and returns the position that remains.
  Offset TrimAndSave();
  void Clear();

  // Direct access for decoders that peek at the current packet.
  tcpStream& stream() { return *stream_; }

 private:
  struct Walk {
    uint32_t taken = 0;
    uint32_t ix = 0;
    uint32_t offset = 0;
  };
  // Takes up to `want` bytes of the run from the current position, copying into `out`
  // when given. Does not move the reader.
  Walk walk(uint64_t want, uint8_t* out) const;
  // Distance from the position to the first byte of `pattern` fully inside the run.
  std::optional<uint32_t> find(std::span<const uint8_t> pattern) const;
  void validate() const;

  tcpStream* stream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

inline std::span<const uint8_t> TcpReader::Contiguous() const {
  if (ix_ >= stream_->size()) return {};
  const std::span<const uint8_t> payload = stream_->at(ix_).Payload;
  if (offset_ > payload.size()) return {};
  return payload.subspan(offset_);
}

}  // namespace qv::tcp
