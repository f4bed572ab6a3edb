// The binary aggregator protocol and its paced sender.
//
// One datagram, all integers big-endian:
//   u16 total length (header included) | u16 record count | u64 host | u32 time stamp
//   then per record: f64 value bits | u8 type letter | u8 name length | name bytes
// Every observation of a sample shares host and time stamp, so the header (taken from the
// first record) describes them all. Datagrams never exceed 508 bytes.
//
// The sender spreads each second's samples over the first 725 ms of that second, a few
// every 29 ms, so the aggregator does not receive every agent's burst at the same instant.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>

#include "core/chan.h"
#include "output/aggregator_client.h"
#include "output/aggregator_sender.h"
#include "output/telemetry.h"

namespace qv::aggregator {

inline constexpr std::size_t kGobDatagramSize = 508;
inline constexpr std::size_t kGobHeaderSize = 16;
inline constexpr std::size_t kGobRecordOverhead = 10;
inline constexpr std::size_t kGobMaxNameLength = 255;

inline constexpr std::chrono::milliseconds kGobTick{29};
inline constexpr std::chrono::milliseconds kGobWindow{725};

struct BinEncoded {
  std::size_t Count = 0;   // observations taken from the front
  std::size_t Length = 0;  // bytes of the datagram (0 when Count is 0)
};

// Fills one datagram in `buf` with as many observations from the front as fit (at most
// 65535 bytes whatever the buffer). An observation whose name is longer than 255 bytes
// cannot be written and ends the datagram like one that does not fit; Count 0 means not
// even the first observation could be taken.
BinEncoded encodeObservationsBinbuf(std::span<const Observation> obs, std::span<char> buf);

// The pacing decisions, apart from clocks and sockets: the caller passes the present time
// of every event, and `send` receives the samples in the order they leave.
class GobPacer {
 public:
  using SendFn = std::function<void(Sample&&)>;
  explicit GobPacer(SendFn send) : send_(std::move(send)) {}

  // A sample stamped with an earlier second leaves at once; one arriving in the first
  // 725 ms of its second waits in the queue; a later one first flushes the queue.
  void OnSample(Sample&& s, std::chrono::system_clock::time_point now);
  // Every 29 ms: lets out the share of the queue due by this point of the second.
  void OnTick(std::chrono::system_clock::time_point now);
  // Sends everything still queued.
  void Flush();

  double Average() const { return average_; }
  std::size_t QueuedSamples() const { return queue_.size(); }

 private:
  void sendAll();

  SendFn send_;
  std::deque<Sample> queue_;
  int64_t queuedCount_ = 0;    // metrics queued in the current second
  int64_t sentFromQueue_ = 0;  // metrics let out of the queue by ticks
  double average_ = 100.0;     // running average of metrics per second
};

// Runs the paced binary sender on an open client until the queue is closed and drained;
// closes the client and sends 1 on `done` (if given) at the end.
void sendGobsToAggregatorPacket(Client& client, Chan<Sample>& queue, Chan<int>* done,
                                std::string_view agentName, const SenderOptions& opts = {});

// Creates the client for `address` (a failure is fatal) and runs the binary sender.
void SendGobsToAggregator(Chan<Sample>& queue, Chan<int>* done, std::string_view address,
                          std::string_view agentName, const SenderOptions& opts = {});

}  // namespace qv::aggregator
