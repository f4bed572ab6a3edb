// The MongoDB query event: what the operation processors fill in for one operation,
// behind the QueryEvent interface that the metrics and sampling tasks read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mongo/query_event.h"
#include "mongo/sample_text.h"

namespace qv::mongo {

// The decoder fills the public fields while it owns the event; once the event is on the
// query event queue nobody writes them again. Only the sample text is computed later,
// once, by whichever consumer asks first.
//
// Events are reused (EventPool), so a new field must also be cleared in Reset() and set
// in the pool test's fillEverything(), which checks that a reused event reads as new.
class MongoQueryEvent : public QueryEvent {
 public:
  std::uint64_t query = 0;
  std::string database;
  std::string collection;
  std::string origin;
  std::string user;
  std::string action;
  std::string verb;
  std::string digest;
  std::string errors;
  std::vector<Tag> tags;
  std::chrono::system_clock::time_point timestamp{};
  std::chrono::nanoseconds duration{0};
  std::uint32_t warnings = 0;
  std::uint16_t flags = 0;
  bool truncated = false;
  bool itsAfind = false;
  bool awaitable = false;  // a hello/isMaster long poll (maxAwaitTimeMS)
  std::string textEmptyReason;

  // A fixed sample text (custom events); set before the event is published.
  void SetText(std::string text) { text_ = std::move(text); }
  // The source the sample text is rendered from on demand, filled in place by
  // fill(BsonStringer&) over the cleared source, keeping the storage a reused event
  // holds. Called before the event is published.
  template <typename Fill>
  void FillSource(Fill&& fill) {
    fill(source_);
    hasSource_.store(true, std::memory_order_release);
  }
  bool HasSource() const { return hasSource_.load(std::memory_order_acquire); }
  // The next wait of the same operation in a stream of replies the server sends on its
  // own: the same identity and sample source, starting at `from`. Called before this
  // event is published.
  std::shared_ptr<MongoQueryEvent> NextInStream(std::chrono::system_clock::time_point from) const;

  const std::string& Action() const override { return action; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  const std::string& Error() const override { return errors; }
  const std::string& Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return query; }
  bool SlowQueryFlag() const override;
  bool IsAwaitable() const override { return awaitable; }
  const std::vector<Tag>& Tags() const override { return tags; }
  std::string Text() const override;
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override;
  std::chrono::system_clock::time_point Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
  std::map<std::string, std::string> Internal() const override;

  // Back to a new event's state, keeping the storage of its texts (see EventPool).
  // Only while nobody else holds the event.
  void Reset();
  // The bytes of storage the event holds on to.
  std::size_t RetainedBytes() const;

 private:
  mutable std::mutex renderMu_;
  mutable bool rendered_ = false;  // under renderMu_
  mutable std::string text_;
  BsonStringer source_;
  // Cleared when rendering gave nothing, which drops the source; atomic because a
  // consumer may ask TextIsEmpty while the other one renders.
  mutable std::atomic<bool> hasSource_{false};
};

}  // namespace qv::mongo
