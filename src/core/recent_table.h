// A few values kept under the keys they were last stored with, for work that a hot path
// repeats with the same input (one connection sends the same query shape again and
// again). A lookup compares the key with each held key; a store takes the slots in turn.
// Keys are texts unless a table says otherwise; a key type other than a text needs
// `==` with what is looked up and a `RecentKeyBytes` overload found beside it. Keys
// longer than kMaxKey bytes are never kept, so a table holds a bounded amount of key
// text; what a value holds is for its owner to bound.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// How many bytes of text a key holds, for the bound on what a table keeps.
inline std::size_t RecentKeyBytes(std::string_view key) {
  return key.size();
}

template <typename V, std::size_t N = 4, typename Key = std::string>
class RecentTable {
 public:
  static constexpr std::size_t kMaxKey = 512;

  // The value stored under `key`, or nullptr.
  template <typename Probe = std::string_view>
  const V* Find(const Probe& key) const {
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
  template <typename Probe = std::string_view>
  V* Put(const Probe& key) {
    if (RecentKeyBytes(key) > kMaxKey) return nullptr;
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % N;
    s.key = key;  // assigned over the slot's key, keeping its storage
    s.used = true;
    return &s.value;
  }

 private:
  struct Slot {
    Key key;
    V value{};
    bool used = false;
  };
  std::array<Slot, N> slots_{};
  std::size_t next_ = 0;
};

}  // namespace qv
