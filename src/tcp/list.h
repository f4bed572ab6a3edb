// A fixed-capacity circular doubly linked list of 64-bit keys in recency order.
//
// Nodes live in one array addressed by 32-bit indices, with a stack of free indices.
// The array grows (doubling, up to the capacity) only when every node is in use, so a
// large capacity costs what the list holds, and once the list has reached its working
// size pushing, moving and removing never allocate. The front is the oldest element, the back the
// newest. The connection sniffer keeps every tracked connection's key here and evicts from the
// front.
//
// The list does not lock; its owner does.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::tcp {

using ElemType = uint64_t;
using IdxType = uint32_t;
inline constexpr IdxType kNoIdx = static_cast<IdxType>(-1);

struct tnode {
  ElemType val = 0;
  IdxType prev = kNoIdx;
  IdxType next = kNoIdx;  // kNoIdx when the slot is not in the list
};

class List {
 public:
  // A capacity of 0 is a programming error and ends the program.
  explicit List(IdxType capacity);
  static List New(IdxType capacity) { return List(capacity); }

  void Init();

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  IdxType SpaceLeft() const { return capacity_ - length_; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }

  // Front (oldest) and back (newest) node indices; kNoIdx when empty.
  IdxType Front() const { return firstIdx_; }
  IdxType Back() const { return firstIdx_ == kNoIdx ? kNoIdx : node_[firstIdx_].prev; }
  // Neighbours in the ring (the back's next is the front).
  IdxType Next(IdxType i) const { return node_[i].next; }
  IdxType Prev(IdxType i) const { return node_[i].prev; }
  // The value at a node in the list; a node not in the list ends the program.
  ElemType Get(IdxType i) const;

  // Places the value at the back and returns its node. The list must not be full.
  IdxType PushBack(ElemType value);

  struct Forced {
    IdxType index;         // node now holding the value
    IdxType evictedIndex;  // kNoIdx when nothing was evicted
    ElemType evictedValue;
  };
  // PushBack, removing the front first when the list is full.
  Forced ForceBack(ElemType value);

  // Makes the node the back. The node must be in the list.
  void MoveToBack(IdxType i);

  // Removes the node and returns its value; removing an absent node ends the program.
  ElemType Remove(IdxType i);

 private:
  void grow();

  std::vector<tnode> node_;
  std::vector<IdxType> freelist_;  // entries from length_ on are the free slots
  IdxType firstIdx_ = kNoIdx;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
};

}  // namespace qv::tcp
