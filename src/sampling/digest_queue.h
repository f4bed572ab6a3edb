// The digest queue: announces every new query digest to the API once.
//
// The sampling task offers each event's digest; a bounded most-recently-used list of the
// query ids already queued keeps repeats out. A sender task takes the queued records once
// per tick and sends them in batches whose size grows while a backlog lasts and halves
// after a failure; after a failure with a buffer more than half full the buffered ids are
// forgotten so their digests are offered again when next seen. Neither the sampling task
// nor the capture path ever waits on the API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "core/chan.h"
#include "core/ticker.h"
#include "sampling/api_sinks.h"
#include "tcp/lru.h"

namespace qv::sampling {

// QueueQueryDigest results.
inline constexpr int kQueueQueued = 1;
inline constexpr int kQueueKnown = 2;  // already known, or not eligible
inline constexpr int kQueueFull = 3;

// The sender's check-in name.
inline constexpr std::string_view kDigestSenderName = "SendDigestsToAPI";

class DigestQueue {
 public:
  using BulkCreateFn = std::function<qv::Result<api::Response>(const std::vector<api::Query>&)>;

  // A most-recently-used capacity of 0 is a fault ("invalid list capacity").
  DigestQueue(std::size_t queueSize, uint32_t mruCapacity, int64_t obfuscation,
              BulkCreateFn bulkCreate, std::function<void()> quit = nullptr);
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // 1 queued, 2 already known or not eligible (id 0, empty digest), 3 discarded because
  // the queue is full (the id is not remembered, so it is offered again later).
  int QueueQueryDigest(uint64_t id, uint32_t created, std::string type, std::string digest,
                       std::map<std::string, std::vector<std::string>> tags);
  // Refreshes a known id as the most recently used one; true when it was known. Lets the
  // caller skip building the digest text of a query it has announced already.
  bool Touch(uint64_t id);

  // Closes the record queue: the sender sends what it holds at its next tick and ends.
  void Close();
  // Closes the record queue and has the sender send everything still queued or
  // buffered now (stopping at the first failed batch), then end.
  void Finish();

  // Runs the sender on this task until the tick queue closes, the record queue is found
  // closed at a tick, or Finish is called.
  void RunSender(Chan<TickTime>& ticks);

  // The sender's state, for tests and statistics.
  std::size_t BatchSize() const { return batch_; }
  std::size_t Buffered() const { return buffer_.size(); }
  std::size_t Known();

 private:
  // One tick of the sender; false once the record queue is closed (after the final flush).
  bool tick();
  bool flush(const std::vector<api::Query>& records);
  // Sends what is queued and buffered, batch by batch, until done or a batch fails.
  void finalFlush();

  std::size_t queueSize_;
  int64_t obfuscation_;
  BulkCreateFn bulkCreate_;
  std::function<void()> quit_;
  Chan<api::Query> digestChan_;
  Signal finish_{0};
  bool lastFlushFailed_ = false;
  std::mutex dictMux_;
  tcp::Lru dict_;

  // Owned by the sender.
  std::vector<api::Query> buffer_;
  std::size_t batch_ = 64;
  int fullBatches_ = 0;
};

// Creates a digest queue and starts its sender on `ticks`; the returned thread ends with
// the sender.
std::pair<std::shared_ptr<DigestQueue>, std::thread> NewDigestQueue(
    std::size_t queueSize, int64_t mruCapacity, int64_t obfuscation,
    DigestQueue::BulkCreateFn bulkCreate, std::shared_ptr<Subscriber> ticks,
    std::function<void()> quit = nullptr);

}  // namespace qv::sampling
