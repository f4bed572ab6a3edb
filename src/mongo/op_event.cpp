#include "mongo/op_event.h"

#include "mongo/op_slow_query.h"

namespace qv::mongo {

void MongoQueryEvent::SetSource(BsonStringer source) {
  source_ = std::move(source);
  hasSource_.store(true, std::memory_order_release);
}

bool MongoQueryEvent::SlowQueryFlag() const {
  return duration > SlowQueryTime();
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
  if (!hasSource_.load(std::memory_order_acquire) || source_->BsonBin.empty()) return {};
  std::map<std::string, std::string> out{{"bson", source_->BsonBin}};
  if (!collection.empty()) out.emplace("collection", collection);
  if (itsAfind) out.emplace("find", std::string(1, '\x01'));
  return out;
}

}  // namespace qv::mongo
