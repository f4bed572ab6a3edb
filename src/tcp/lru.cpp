/*
 * Keeps a map and a recency list in step: the map turns a value into its node index and the list
 * holds the order, so no operation except String walks the list. Push tries Refresh first, so a
 * value has one node at most.
 */
#include "tcp/lru.h"

#include <fmt/format.h>

namespace qv::tcp {

// The key map grows with the list, not with the capacity.
Lru::Lru(IdxType capacity) : list_(capacity) {}

Lru::Pushed Lru::Push(ElemType value) {
  if (Refresh(value)) return {0, kRefreshed};
  const auto forced = list_.ForceBack(value);
  int status = kAdded;
  // A full list has dropped its front node, so that value's map entry must go too, or it would
  // lead to a node now reused.
  if (forced.evictedIndex != kNoIdx) {
    known_.erase(forced.evictedValue);
    status = kEvicted;
  }
  known_[value] = forced.index;
  return {forced.evictedValue, status};
}

bool Lru::Refresh(ElemType value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(ElemType value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

std::string Lru::String() const {
  std::string out;
  if (list_.IsEmpty()) return out;
  const IdxType front = list_.Front();
  IdxType i = list_.Back();
  for (IdxType n = 0; n < list_.Len(); ++n) {
    if (!out.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", list_.Get(i));
    if (i == front) break;
    i = list_.Prev(i);
  }
  return out;
}

}  // namespace qv::tcp
