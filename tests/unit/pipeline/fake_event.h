// A query event with every accessor backed by a plain field, for the metrics tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mongo/query_event.h"

namespace qv::pipeline::testing {

// Stands in for a real query event: a test sets fields, and the accessors read them on each call,
// so a change shows at once. The defaults describe an ordinary, successful find of one millisecond
// with no rows, flags or tags, so a test needs to set only what it is about. The string and tag
// accessors return references into the event, which therefore has to outlive whoever holds them.
// Text, its emptiness, the reason for it and the timestamp are fixed.
struct FakeEvent : QueryEvent {
  std::string action = "query";
  std::string database = "shop";
  std::string user = "app";
  std::string origin = "10.0.0.5:40000";
  std::string verb = "find";
  std::string error;
  // Metric names show this as sixteen hex digits, 0000000000001234.
  uint64_t id = 0x1234;
  std::chrono::nanoseconds duration{1000000};
  std::chrono::nanoseconds lockTime{0};
  uint64_t affected = 0, examined = 0, sent = 0;
  uint32_t warnings = 0;
  bool slow = false, badIndex = false, noIndex = false;
  bool cursorOp = false, blacklisted = false, truncated = false, awaitable = false;
  std::vector<Tag> tags;
  std::string digest = "db.coll.find(filter:{a:?})";

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  bool BadIndexFlag() const override { return badIndex; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  bool IsAwaitable() const override { return awaitable; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<Tag>& Tags() const override { return tags; }
  // Has to agree with TextIsEmpty below, which reports true whatever the fields hold.
  std::string Text() const override { return {}; }
  // The return type is a reference, so this must name an object that outlives the call; a string
  // literal would bind to a temporary and dangle.
  const std::string& TextEmptyReason() const override { return kNoText; }
  bool TextIsEmpty() const override { return true; }
  std::chrono::system_clock::time_point Timestamp() const override { return {}; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace qv::pipeline::testing
