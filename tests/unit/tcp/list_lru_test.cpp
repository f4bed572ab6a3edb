#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "tcp/list.h"
#include "tcp/lru.h"

namespace qv::tcp {
namespace {

std::vector<ElemType> frontToBack(const List& l) {
  std::vector<ElemType> out;
  if (l.IsEmpty()) return out;
  IdxType i = l.Front();
  for (IdxType n = 0; n < l.Len(); ++n, i = l.Next(i)) out.push_back(l.Get(i));
  EXPECT_EQ(i, l.Front()) << "ring does not close";
  return out;
}

std::vector<ElemType> backToFront(const List& l) {
  std::vector<ElemType> out;
  if (l.IsEmpty()) return out;
  IdxType i = l.Back();
  for (IdxType n = 0; n < l.Len(); ++n, i = l.Prev(i)) out.push_back(l.Get(i));
  return out;
}

TEST(List, PushForceAndIndexReuse) {
  List l(3);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0u);
  auto f = l.ForceBack(40);
  EXPECT_EQ(f.index, 0u);
  EXPECT_EQ(f.evictedIndex, 0u);
  EXPECT_EQ(f.evictedValue, 10u);
  EXPECT_EQ(frontToBack(l), (std::vector<ElemType>{20, 30, 40}));

  List m(2);
  auto g = m.ForceBack(7);
  EXPECT_EQ(g.evictedIndex, kNoIdx);
  EXPECT_EQ(g.evictedValue, 0u);
}

TEST(List, MoveToBack) {
  List l(3);
  const IdxType a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);

  l.MoveToBack(c);  // already the back
  EXPECT_EQ(frontToBack(l), (std::vector<ElemType>{1, 2, 3}));

  l.MoveToBack(a);  // the front: only the front index advances
  EXPECT_EQ(l.Front(), b);
  EXPECT_EQ(l.Next(c), a);
  EXPECT_EQ(l.Prev(b), a);
  EXPECT_EQ(frontToBack(l), (std::vector<ElemType>{2, 3, 1}));

  l.MoveToBack(c);  // a middle node
  EXPECT_EQ(frontToBack(l), (std::vector<ElemType>{2, 1, 3}));
  EXPECT_EQ(backToFront(l), (std::vector<ElemType>{3, 1, 2}));
}

TEST(List, RemovingTheOnlyElementFreesItsSlotForReuse) {
  List l(4);
  l.PushBack(5);
  const IdxType i = l.PushBack(6);
  EXPECT_EQ(l.Remove(0), 5u);
  EXPECT_EQ(l.Front(), i);
  EXPECT_EQ(l.Remove(i), 6u);
  EXPECT_EQ(l.Front(), kNoIdx);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.PushBack(7), i);  // last freed, first reused
}

// Random operations against a plain deque: order, length and index bookkeeping must
// agree after every step.
// A capacity above the first allocation makes the node array grow while the list is in
// use; a small one never grows.
class ListModel : public testing::TestWithParam<IdxType> {};
INSTANTIATE_TEST_SUITE_P(Capacities, ListModel, testing::Values(16u, 200u));

TEST_P(ListModel, AgreesWithAModelUnderRandomOperations) {
  const IdxType kCap = GetParam();
  List l(kCap);
  std::deque<std::pair<ElemType, IdxType>> model;
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 4);
    const ElemType v = rng();
    if (op == 0 && !l.IsFull()) {
      model.emplace_back(v, l.PushBack(v));
    } else if (op == 1) {
      auto f = l.ForceBack(v);
      if (model.size() == kCap) {
        ASSERT_EQ(f.evictedValue, model.front().first);
        ASSERT_EQ(f.evictedIndex, model.front().second);
        model.pop_front();
      }
      model.emplace_back(v, f.index);
    } else if (op == 2 && !model.empty()) {
      const size_t k = rng() % model.size();
      auto e = model[k];
      l.MoveToBack(e.second);
      model.erase(model.begin() + static_cast<long>(k));
      model.push_back(e);
    } else if (op == 3 && !model.empty()) {
      const size_t k = rng() % model.size();
      ASSERT_EQ(l.Remove(model[k].second), model[k].first);
      model.erase(model.begin() + static_cast<long>(k));
    }
    ASSERT_EQ(l.Len(), model.size());
    std::vector<ElemType> want;
    for (auto& [val, idx] : model) want.push_back(val);
    ASSERT_EQ(frontToBack(l), want);
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(backToFront(l), want);
  }
}

// The capacity is an upper bound, not an allocation: a list of nearly 2^32 slots costs
// what it holds (up front it would need 64 GB).
TEST(List, CapacityIsAllocatedAsUsed) {
  List l(0xFFFFFFFEu);
  EXPECT_EQ(l.Cap(), 0xFFFFFFFEu);
  for (ElemType v = 0; v < 1000; ++v) l.PushBack(v);
  EXPECT_EQ(l.Len(), 1000u);
  EXPECT_EQ(l.Get(l.Front()), 0u);
  EXPECT_EQ(l.Get(l.Back()), 999u);
  Lru lru(0xFFFFFFFEu);
  EXPECT_EQ(lru.Push(7).status, Lru::kAdded);
}

TEST(ListDeathTest, Refusals) {
  EXPECT_DEATH(List(0), "invalid list capacity");
  EXPECT_DEATH(
      {
        List l(2);
        l.Remove(0);
      },
      "Remove and item not present");
  EXPECT_DEATH(
      {
        List l(2);
        l.PushBack(1);
        l.Remove(1);
      },
      "Remove and item not present");
  EXPECT_DEATH(
      {
        List l(2);
        l.Get(1);
      },
      "Get with invalid idx");
}

TEST(Lru, PushStatusesEvictionAndText) {
  Lru s(2);
  EXPECT_EQ(s.Cap(), 2u);
  EXPECT_EQ(s.String(), "");
  EXPECT_EQ(s.Push(1).status, Lru::kAdded);
  EXPECT_EQ(s.Push(2).status, Lru::kAdded);
  auto again = s.Push(1);
  EXPECT_EQ(again.status, Lru::kRefreshed);
  EXPECT_EQ(again.evicted, 0u);
  auto full = s.Push(3);
  EXPECT_EQ(full.status, Lru::kEvicted);
  EXPECT_EQ(full.evicted, 2u);  // 1 was refreshed, so 2 is the oldest
  EXPECT_EQ(s.String(), "3 1");
  EXPECT_FALSE(s.Evict(2));
  EXPECT_TRUE(s.Evict(3));
  EXPECT_EQ(s.String(), "1");
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_FALSE(s.Contains(3));
  // The freed slot is usable again and the map follows the node.
  EXPECT_EQ(s.Push(4).status, Lru::kAdded);
  EXPECT_EQ(s.Push(5).evicted, 1u);
  EXPECT_EQ(s.String(), "5 4");
  // Refresh moves a present value to the front and leaves an absent one out.
  EXPECT_TRUE(s.Refresh(4));
  EXPECT_FALSE(s.Refresh(9));
  EXPECT_EQ(s.String(), "4 5");
  EXPECT_EQ(s.Push(6).evicted, 5u);
}

}  // namespace
}  // namespace qv::tcp
