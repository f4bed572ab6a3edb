// Counts every heap allocation of the process, so a benchmark can report allocations per
// unit of work. Include in exactly one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qv::bench {
inline std::atomic<uint64_t> gAllocations{0};
inline uint64_t Allocations() {
  return gAllocations.load(std::memory_order_relaxed);
}
}  // namespace qv::bench

// operator new is replaced by malloc; the optimizer cannot see that the two match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  qv::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
