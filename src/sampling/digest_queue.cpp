/*
 * Announces each new query digest to the API once, from a sender thread. Callers pass digests to
 * QueueQueryDigest, which skips ids already in dict_ and puts new ones in a bounded channel. On
 * every tick the sender drains the channel into buffer_ and sends one batch, whose size adapts to
 * success and failure. dict_ is shared between threads and guarded by dictMux_; buffer_ and the
 * batch figures are used by the sender's functions alone. Finish makes the sender flush what
 * remains and exit.
 */
#include "sampling/digest_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "api/checkin.h"
#include "core/log.h"

namespace qv::sampling {

namespace {

// Checks inside the initializer list, so dict_ is never constructed with a capacity of zero.
tcp::IdxType checkedCapacity(uint32_t n) {
  if (n == 0) throw std::invalid_argument("invalid list capacity");
  return n;
}

// "[id id ... ...(n more)]" with at most six ids.
std::string idList(const std::vector<api::Query>& records) {
  std::string out = "[";
  const std::size_t shown = std::min<std::size_t>(records.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ' ';
    fmt::format_to(std::back_inserter(out), "{:016x}", records[i].Id);
  }
  if (records.size() > shown)
    fmt::format_to(std::back_inserter(out), " ...({} more)", records.size() - shown);
  out += ']';
  return out;
}

}  // namespace

DigestQueue::DigestQueue(std::size_t queueSize, uint32_t mruCapacity, int64_t obfuscation,
                         BulkCreateFn bulkCreate, std::function<void()> quit)
    : queueSize_(std::max<std::size_t>(queueSize, 1)),
      obfuscation_(obfuscation),
      bulkCreate_(std::move(bulkCreate)),
      quit_(std::move(quit)),
      digestChan_(queueSize_),
      dict_(checkedCapacity(mruCapacity)) {
  buffer_.reserve(queueSize_);
}

DigestQueue::~DigestQueue() = default;

int DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string type,
                                  std::string digest,
                                  std::map<std::string, std::vector<std::string>> tags) {
  if (id == 0 || digest.empty()) return kQueueKnown;
  api::Query q{id, created, std::move(type), std::move(digest), std::move(tags)};
  if (obfuscation_ > 1) q.Digest.clear();
  // Held across lookup, send and insertion, so two threads bringing the same new id cannot both
  // queue it.
  std::lock_guard lock(dictMux_);
  if (dict_.Refresh(id)) return kQueueKnown;
  if (!digestChan_.trySend(std::move(q))) return kQueueFull;
  // Recorded only once the send has succeeded; after kQueueFull the id stays unknown and its next
  // query tries again.
  dict_.Push(id);
  return kQueueQueued;
}

bool DigestQueue::Touch(uint64_t id) {
  std::lock_guard lock(dictMux_);
  return dict_.Refresh(id);
}

std::size_t DigestQueue::Known() {
  std::lock_guard lock(dictMux_);
  return dict_.Len();
}

void DigestQueue::Close() {
  digestChan_.close();
}

void DigestQueue::Finish() {
  // Closed before finish_ is signalled: finalFlush loops until tick() meets the closed channel,
  // and with an open, empty one it would not end.
  digestChan_.close();
  finish_.close();
}

void DigestQueue::finalFlush() {
  while (tick()) {
    // Gives up at the first failed batch, so an unreachable API cannot hold up the exit with
    // endless retries.
    if (lastFlushFailed_) {
      log::Warnf("{} digests not sent to the API at the end", buffer_.size() + digestChan_.size());
      return;
    }
  }
}

bool DigestQueue::flush(const std::vector<api::Query>& records) {
  if (records.empty()) return true;
  if (log::Enabled(log::DEBUG)) log::Debugf("-> QueryAPI: {}", idList(records));
  // Hands over a copy, because tick() puts its records back into the buffer when the call fails.
  qv::Result<api::Response> r = bulkCreate_ ? bulkCreate_(std::vector<api::Query>(records))
                                            : qv::Result<api::Response>(Err("no API client"));
  if (!r) {
    log::Warnf("error sending {} digests to the API: {}", records.size(), r.error());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", records.size());
  return true;
}

bool DigestQueue::tick() {
  lastFlushFailed_ = false;
  while (buffer_.size() < queueSize_) {
    api::Query q;
    RecvStatus st = digestChan_.tryRecv(q);
    if (st == RecvStatus::Empty) break;
    if (st == RecvStatus::Closed) {
      // The whole buffer goes out in one call, whatever batch_ is. No later tick would retry it,
      // so it is cleared either way.
      lastFlushFailed_ = !flush(buffer_);
      buffer_.clear();
      return false;
    }
    if (obfuscation_ > 1) q.Digest.clear();
    buffer_.push_back(std::move(q));
  }
  if (buffer_.empty()) return true;

  const std::size_t n = std::min(batch_, buffer_.size());
  std::vector<api::Query> head(
      std::make_move_iterator(buffer_.begin()),
      std::make_move_iterator(buffer_.begin() + static_cast<std::ptrdiff_t>(n)));
  lastFlushFailed_ = !flush(head);
  if (!lastFlushFailed_) {
    checkin::Update(kDigestSenderName, checkin::kOK, "");
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < batch_) {
      fullBatches_ = 0;
    } else if (++fullBatches_ > 2 && buffer_.size() > batch_) {
      batch_ *= 2;
      fullBatches_ = 0;
    }
    return true;
  }
  checkin::Update(kDigestSenderName, checkin::kError, "");
  // The records were moved out for the call; put them back in front.
  std::move(head.begin(), head.end(), buffer_.begin());
  // Frees room when over half the limit is still unsent: with a queue size of 1000, 500 records
  // are kept for a retry and 501 are dropped. Evicting their ids lets later queries announce them
  // again.
  if (buffer_.size() > queueSize_ / 2) {
    {
      std::lock_guard lock(dictMux_);
      for (const auto& q : buffer_) dict_.Evict(q.Id);
    }
    buffer_.clear();
  }
  // Halves down to a minimum of 1, so 5 becomes 2, then 1; a batch of 0 would never send anything.
  batch_ = std::max<std::size_t>(batch_ / 2, 1);
  fullBatches_ = 0;
  return true;
}

void DigestQueue::RunSender(Chan<TickTime>& ticks) {
  checkin::Update(kDigestSenderName, checkin::kStarted, "");
  bool done = false;
  Select sel;
  // Ends when the tick channel yields no value or tick() finds the digest channel closed.
  sel.recv(ticks, [&](std::optional<TickTime> t) { done = !t || !tick(); });
  sel.recv(finish_, [&](std::optional<std::monostate>) {
    finalFlush();
    done = true;
  });
  while (!done) sel.wait();
  if (quit_) quit_();
  checkin::Update(kDigestSenderName, checkin::kExited, "");
}

std::pair<std::shared_ptr<DigestQueue>, std::thread> NewDigestQueue(
    std::size_t queueSize, int64_t mruCapacity, int64_t obfuscation,
    DigestQueue::BulkCreateFn bulkCreate, std::shared_ptr<Subscriber> ticks,
    std::function<void()> quit) {
  // Tested before the narrowing cast, which would turn 4294967296 into 0.
  if (mruCapacity <= 0 || mruCapacity > UINT32_MAX)
    throw std::invalid_argument("invalid list capacity");
  auto dq = std::make_shared<DigestQueue>(queueSize, static_cast<uint32_t>(mruCapacity),
                                          obfuscation, std::move(bulkCreate), std::move(quit));
  // The thread shares ownership of the queue and the ticks, so both outlive the sender. The caller
  // must join or detach the returned thread before destroying it.
  std::thread sender([dq, ticks] { dq->RunSender(ticks->C()); });
  return {dq, std::move(sender)};
}

}  // namespace qv::sampling
