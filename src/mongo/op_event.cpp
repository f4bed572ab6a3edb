#include "mongo/op_event.h"

#include <limits>

#include "mongo/op_slow_query.h"

namespace qv::mongo {

bool MongoQueryEvent::SlowQueryFlag() const {
  // A long poll waits by design; its wait says nothing about the server being slow.
  return !awaitable && duration > SlowQueryTime();
}

std::shared_ptr<MongoQueryEvent> MongoQueryEvent::NextInStream(
    std::chrono::system_clock::time_point from) const {
  auto next = std::make_shared<MongoQueryEvent>();
  next->query = query;
  next->database = database;
  next->collection = collection;
  next->origin = origin;
  next->user = user;
  next->action = action;
  next->verb = verb;
  next->digest = digest;
  next->tags = tags;
  next->timestamp = from;
  next->flags = flags;
  next->truncated = truncated;
  next->itsAfind = itsAfind;
  next->awaitable = awaitable;
  next->textEmptyReason = textEmptyReason;
  if (!text_.empty()) next->SetText(text_);
  if (hasSource_.load(std::memory_order_acquire))
    next->FillSource([&](BsonStringer& s) { s = source_; });
  return next;
}

std::string MongoQueryEvent::Text() const {
  std::lock_guard lock(renderMu_);
  if (!rendered_) {
    rendered_ = true;
    if (text_.empty() && hasSource_.load(std::memory_order_acquire)) {
      text_ = source_.String();
      if (text_.empty()) hasSource_.store(false, std::memory_order_release);
    }
  }
  return text_;
}

bool MongoQueryEvent::TextIsEmpty() const {
  // While a source is present the text is not read: it may be being rendered. Once the
  // source is gone (or was never there) the text no longer changes.
  if (hasSource_.load(std::memory_order_acquire)) return false;
  return text_.empty();
}

std::map<std::string, std::string> MongoQueryEvent::Internal() const {
  if (!hasSource_.load(std::memory_order_acquire)) return {};
  // The copy leaves the process like the text does, so it hides the same credentials.
  std::string raw = source_.CensoredRawDocuments();
  if (raw.empty()) return {};
  std::map<std::string, std::string> out{{"bson", std::move(raw)}};
  if (!collection.empty()) out.emplace("collection", collection);
  if (itsAfind) out.emplace("find", std::string(1, '\x01'));
  return out;
}

void MongoQueryEvent::Reset() {
  query = 0;
  database.clear();
  collection.clear();
  origin.clear();
  user.clear();
  action.clear();
  verb.clear();
  digest.clear();
  errors.clear();
  tags.clear();
  timestamp = {};
  duration = std::chrono::nanoseconds{0};
  warnings = 0;
  flags = 0;
  truncated = false;
  itsAfind = false;
  awaitable = false;
  textEmptyReason.clear();
  rendered_ = false;
  text_.clear();
  source_.Clear();
  hasSource_.store(false, std::memory_order_relaxed);
}

std::size_t MongoQueryEvent::RetainedBytes() const {
  // Decoded elements are not weighed: an event holding any counts as too large to keep.
  if (source_.BsonD.capacity() != 0) return std::numeric_limits<std::size_t>::max();
  std::size_t n = source_.TextCapacity();
  for (const std::string* s :
       std::initializer_list<const std::string*>{&database, &collection, &origin, &user, &action,
                                                 &verb, &digest, &errors, &textEmptyReason, &text_})
    n += s->capacity();
  n += tags.capacity() * sizeof(Tag);
  for (const Tag& t : tags) n += t.Name.capacity() + t.Value.capacity();
  return n;
}

}  // namespace qv::mongo
