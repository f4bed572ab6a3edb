/*
 * Keeps values in a ring linked by index rather than by pointer, so indexes survive a resize of
 * the backing array. The back is the front's prev. The freelist_ entries from length_ onward name
 * the unused slots, and Get and Remove take a next of kNoIdx as the mark of an unused slot.
 */
#include "tcp/list.h"

#include <algorithm>

#include "core/log.h"

namespace qv::tcp {

List::List(IdxType capacity) {
  if (capacity == 0) log::Fatal("invalid list capacity");
  capacity_ = capacity;
  Init();
}

void List::Init() {
  for (IdxType i = 0; i < node_.size(); ++i) {
    freelist_[i] = i;
    node_[i].next = kNoIdx;
  }
  firstIdx_ = kNoIdx;
  length_ = 0;
}

void List::grow() {
  const size_t size = node_.size();
  // Doubles from 64 slots up to the capacity: with a capacity of 100 the sizes are 64, then 100.
  const size_t grown = std::min<size_t>(capacity_, std::max<size_t>(64, size * 2));
  node_.resize(grown);
  freelist_.resize(grown);
  for (size_t i = size; i < grown; ++i) freelist_[i] = static_cast<IdxType>(i);
}

ElemType List::Get(IdxType i) const {
  if (i >= node_.size() || node_[i].next == kNoIdx) log::Fatal("Get with invalid idx");
  return node_[i].val;
}

IdxType List::PushBack(ElemType value) {
  if (length_ == node_.size()) grow();
  const IdxType i = freelist_[length_];
  node_[i].val = value;
  ++length_;
  if (firstIdx_ == kNoIdx) {
    node_[i].prev = node_[i].next = i;
    firstIdx_ = i;
  } else {
    const IdxType t = node_[firstIdx_].prev;
    node_[i].prev = t;
    node_[i].next = firstIdx_;
    node_[t].next = i;
    node_[firstIdx_].prev = i;
  }
  return i;
}

List::Forced List::ForceBack(ElemType value) {
  if (!IsFull()) return {PushBack(value), kNoIdx, 0};
  // Remove leaves the front's slot at freelist_[length_], where PushBack takes it next, so the new
  // value gets the evicted index.
  const IdxType front = firstIdx_;
  const ElemType old = Remove(front);
  return {PushBack(value), front, old};
}

void List::MoveToBack(IdxType i) {
  const IdxType f = firstIdx_;
  const IdxType t = node_[f].prev;
  if (i == t) return;
  if (i == f) {
    // In a ring, advancing the front turns the old front into the back.
    firstIdx_ = node_[f].next;
    return;
  }
  // Unlink first, since the relinking below overwrites the neighbours stored in the node.
  node_[node_[i].prev].next = node_[i].next;
  node_[node_[i].next].prev = node_[i].prev;
  node_[i].next = f;
  node_[f].prev = i;
  node_[i].prev = t;
  node_[t].next = i;
}

ElemType List::Remove(IdxType i) {
  if (length_ == 0 || i >= node_.size() || node_[i].next == kNoIdx) {
    log::Fatal("Remove and item not present");
  }
  --length_;
  freelist_[length_] = i;
  if (length_ > 0) {
    if (i == firstIdx_) firstIdx_ = node_[i].next;
    node_[node_[i].prev].next = node_[i].next;
    node_[node_[i].next].prev = node_[i].prev;
  } else {
    firstIdx_ = kNoIdx;
  }
  // Cleared last because the relinking above reads next; a second Remove of this index is then
  // fatal.
  node_[i].next = kNoIdx;
  return node_[i].val;
}

}  // namespace qv::tcp
