#include "mongo/op_event.h"

#include "mongo/op_slow_query.h"

namespace qv::mongo {

void MongoQueryEvent::SetSource(BsonStringer source) {
  source_ = std::move(source);
  hasSource_.store(true, std::memory_order_release);
}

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
  if (hasSource_.load(std::memory_order_acquire)) next->SetSource(*source_);
  return next;
}

std::string MongoQueryEvent::Text() const {
  std::call_once(rendered_, [this] {
    if (!text_.empty() || !hasSource_.load(std::memory_order_acquire)) return;
    text_ = source_->String();
    if (text_.empty()) hasSource_.store(false, std::memory_order_release);
  });
  return text_;
}

bool MongoQueryEvent::TextIsEmpty() const {
  // While a source is present the text is not read: it may be being rendered. Once the
  // source is gone (or was never there) the text no longer changes.
  if (hasSource_.load(std::memory_order_acquire)) return false;
  return text_.empty();
}

std::map<std::string, std::string> MongoQueryEvent::Internal() const {
  if (!hasSource_.load(std::memory_order_acquire) || source_->RawDocuments().empty()) return {};
  std::map<std::string, std::string> out{{"bson", std::string(source_->RawDocuments())}};
  if (!collection.empty()) out.emplace("collection", collection);
  if (itsAfind) out.emplace("find", std::string(1, '\x01'));
  return out;
}

}  // namespace qv::mongo
