// The query event: one per completed database operation (request matched with its
// response), flowing from the protocol decoders to the metrics and sampling tasks.
//
// One event object is handed to two consumers that run at the same time, so an
// implementation must be safe to read from two tasks at once; values computed on first
// request (the full text) are computed exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "mongo/tags.h"

namespace qv {

// The texts of an event are read by reference: an event is read by two consumers for
// every operation, and a copy of each text per read would cost an allocation each.
class QueryEvent {
 public:
  inline static const std::string kNoText;

  virtual ~QueryEvent() = default;
  virtual const std::string& Action() const = 0;
  virtual uint64_t AffectedRows() const { return 0; }
  virtual const std::string& ApplicationName() const { return kNoText; }
  virtual bool BadIndexFlag() const { return false; }
  virtual const std::string& ConnectionId() const { return kNoText; }
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  virtual const std::string& Error() const = 0;
  virtual uint64_t ExaminedRows() const { return 0; }
  virtual bool IsBlacklisted() const { return false; }
  virtual bool IsCursorOp() const { return false; }
  // A long poll by design (a monitoring hello that waits for a topology change): its
  // duration is a chosen wait, not the server's work, so host-wide timing leaves it out.
  virtual bool IsAwaitable() const { return false; }
  virtual std::chrono::nanoseconds LockTime() const { return {}; }
  virtual bool NoIndexFlag() const { return false; }
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const { return 0; }
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  virtual std::string Text() const = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual std::chrono::system_clock::time_point Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;

  // Raw material for the sample record ("bson", "collection", "find"); empty when the
  // event has none.
  virtual std::map<std::string, std::string> Internal() const { return {}; }
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;
using QueryEventChan = Chan<QueryEventPtr>;

// Capacity of the process-wide query event queue every decoder writes into.
inline constexpr size_t kQueryEventQueueCapacity = 1024;

}  // namespace qv
