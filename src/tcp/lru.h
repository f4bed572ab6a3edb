// A set of 64-bit values with least-recently-used eviction, at a fixed capacity.
//
// The recency order lives in a `List` allocated once; a map finds a value's node. The
// MongoDB decoder keeps one per connection for open cursor identifiers, and the digest
// queue keeps one for the digests it has already queued. Not locked: the owner locks.
#pragma once

#include <string>
#include <unordered_map>

#include "tcp/list.h"

namespace qv::tcp {

class Lru {
 public:
  explicit Lru(IdxType capacity);
  static Lru New(IdxType capacity) { return Lru(capacity); }

  IdxType Len() const { return list_.Len(); }
  IdxType Cap() const { return list_.Cap(); }

  enum PushStatus : int { kAdded = 0, kRefreshed = 1, kEvicted = 2 };
  struct Pushed {
    ElemType evicted;  // the removed least recently used value when status is kEvicted
    int status;
  };
  // Adds the value (or refreshes it) as the most recently used one.
  Pushed Push(ElemType value);

  // Makes a present value the most recently used one; false (and no change) when it is
  // not present. One lookup where Contains and Push would take two.
  bool Refresh(ElemType value);

  // Removes the value; false when it was not present.
  bool Evict(ElemType value);

  bool Contains(ElemType value) const { return known_.contains(value); }

  // The values from the most recent to the oldest, in decimal, separated by spaces.
  std::string String() const;

 private:
  List list_;
  std::unordered_map<ElemType, IdxType> known_;
};

}  // namespace qv::tcp
