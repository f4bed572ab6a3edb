// A pool of query events shared by the decoders of one sniffer.
//
// A decoder makes an event for every operation; the metrics and sampling threads read it
// and let go of it last. Freed there, every event's memory went back to the decoder
// thread's malloc arena under that arena's lock, against the decoder allocating the next
// events, and every event cost its allocations anew. The pool takes back an event when
// its last holder lets go and hands it out again, cleared, with the storage of its texts
// and its shared-pointer block, so the event queues move events without a malloc or a
// free per event.
//
// What the pool keeps is bounded: at most `keep` events, and only events whose texts
// hold at most kKeptEventBytes; a larger one is freed as before.
#pragma once

#include <cstddef>
#include <memory>

#include "mongo/op_event.h"

namespace qv::mongo {

inline constexpr std::size_t kKeptEvents = 4096;
inline constexpr std::size_t kKeptEventBytes = 4096;

class EventPool {
 public:
  explicit EventPool(std::size_t keep = kKeptEvents);
  // Copies are handles on the same pool.
  EventPool(const EventPool& other);
  EventPool& operator=(const EventPool& other);
  ~EventPool();

  // A new event: cleared, as a fresh MongoQueryEvent. Events taken from one pool may
  // be let go on any thread, also after the pool's handles are gone.
  std::shared_ptr<MongoQueryEvent> Take() const;

  // Events waiting to be handed out again.
  std::size_t Idle() const;

  struct State;

 private:
  // Lives while a handle or an event taken from it does (State's own count).
  State* state_;
};

}  // namespace qv::mongo
