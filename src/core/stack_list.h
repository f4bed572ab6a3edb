// A list whose first N items live in its owner's stack frame.
//
// The decoder builds short lists of views for every message (the sections of a body, the
// elements a digest shows, their sorted order). They hold a handful of items and die with
// the call, so keeping their first items in the frame saves an allocation per list; a
// longer list goes on the heap as usual.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

namespace qv {

template <typename T, std::size_t N>
class StackList {
 public:
  StackList() = default;
  // The list points into this object, so it stays where it was made.
  StackList(const StackList&) = delete;
  StackList& operator=(const StackList&) = delete;

  // Only to be used while this object lives: never move the list out.
  std::pmr::vector<T>& items() { return items_; }
  const std::pmr::vector<T>& items() const { return items_; }

 private:
  alignas(T) std::array<std::byte, N * sizeof(T)> buffer_;
  std::pmr::monotonic_buffer_resource arena_{buffer_.data(), buffer_.size()};
  std::pmr::vector<T> items_{&arena_};
};

}  // namespace qv
