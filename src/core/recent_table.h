// A few values kept under the text keys they were last stored with, for work that a hot
// path repeats with the same input (one connection sends the same query shape again and
// again). A lookup compares the key with each held key; a store takes the slots in turn.
// Keys longer than kMaxKey are never kept, so a table holds a bounded amount of key text;
// what a value holds is for its owner to bound.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

template <typename V, std::size_t N = 4>
class RecentTable {
 public:
  static constexpr std::size_t kMaxKey = 512;

  // The value stored under `key`, or nullptr.
  const V* Find(std::string_view key) const {
    for (const Slot& s : slots_) {
      if (s.used && s.key == key) return &s.value;
    }
    return nullptr;
  }

  // Forgets every key (their values may point at things that are gone).
  void Clear() {
    for (Slot& s : slots_) s.used = false;
  }

  // The slot that now holds `key`, for the caller to fill; nullptr for a key too long to
  // keep. It replaces the oldest stored value.
  V* Put(std::string_view key) {
    if (key.size() > kMaxKey) return nullptr;
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % N;
    s.key.assign(key);
    s.used = true;
    return &s.value;
  }

 private:
  struct Slot {
    std::string key;
    V value{};
    bool used = false;
  };
  std::array<Slot, N> slots_{};
  std::size_t next_ = 0;
};

}  // namespace qv
