/*
 * Keeps keys in seven rows of prime length and answers from whatever later keys have left in the
 * cells. An update fills all seven cells of a key and nothing empties one, so in the membership
 * sketches a zero cell proves that the key is new. That proof needs non-zero contents, which
 * SketchFingerprint and the clock of LastSeen32P supply. Nothing here locks, so threads sharing a
 * sketch must take turns.
 */
#include "sampling/sketch.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "sampling/crc64.h"

namespace qv::sampling {

namespace {
constexpr uint32_t kZeroFingerprint = 0x89A50209;  // 2309292553
}  // namespace

bool SketchTablePrime(uint64_t n) {
  if (n > kSketchPrimeLimit || n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (uint64_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

std::array<uint32_t, kSketchRows> SketchRowSizes(uint64_t slots) {
  // ceil(slots * 10 / 7), without overflowing for absurd requests.
  const uint64_t start = slots > kSketchPrimeLimit ? kSketchPrimeLimit + 1 : (slots * 10 + 6) / 7;
  std::array<uint32_t, kSketchRows> sizes{};
  int found = 0;
  // For 100 slots the search starts at 143 and takes 149, 151, 157, 163, 167, 173 and 179. An
  // oversized request starts past the limit, finds nothing and throws.
  for (uint64_t n = start; n <= kSketchPrimeLimit && found < kSketchRows; ++n) {
    if (SketchTablePrime(n)) sizes[found++] = static_cast<uint32_t>(n);
  }
  if (found < kSketchRows) throw std::length_error("NewSketch unsupported size");
  return sizes;
}

uint32_t LastSeen32::Lookup(uint64_t key) const {
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kSketchRows; ++i) {
    const uint32_t c = rows_.at(i, key);
    if (c == 0) return 0;
    // While stamps do not decrease, colliding keys can only raise a cell, so the minimum comes
    // closest to the key's own stamp.
    m = std::min(m, c);
  }
  return m;
}

void LastSeen32::Update(uint64_t key, uint32_t stamp) {
  for (int i = 0; i < kSketchRows; ++i) rows_.at(i, key) = stamp;
}

uint32_t LastSeen32::Swap(uint64_t key, uint32_t stamp) {
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t& c = rows_.at(i, key);
    m = std::min(m, c);
    c = stamp;
  }
  return m;
}

// Never returns 0, which would read as an empty cell: key 0x500000000 gives 5, and only key 0
// gives the constant.
uint32_t SketchFingerprint(uint64_t key) {
  const auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  if (key >> 32) return static_cast<uint32_t>(key >> 32);
  return kZeroFingerprint;
}

SetSketch::SetSketch(uint64_t slots) : rows_(slots), usage_(rows_.Sizes()[0]) {}

SetSketch::Slot SetSketch::SlotOf(uint64_t key) {
  return Slot{SketchFingerprint(key), rows_.cellsOf(key)};
}

SeenState SetSketch::Update(const Slot& slot) {
  const uint32_t fp = slot.fingerprint;
  SeenState state = kPerhapsSeen;
  // The scan continues after a match because a later empty cell outweighs it: the matching
  // fingerprint then came from another key.
  for (const uint32_t* c : slot.cells) {
    if (*c == 0) {
      state = kNeverSeen;
      break;
    }
    if (*c == fp) state = kDefinitelySeen;
  }
  for (uint32_t* c : slot.cells) *c = fp;
  usage_.Count(state);
  return state;
}

SeenState SetByteSketch::Update(std::string_view bytes) {
  return set_.Update(Crc64(bytes));
}

LastSeen32P::LastSeen32P(uint64_t slots) : rows_(slots), usage_(rows_.Sizes()[0]) {}

LastSeen32P::Seen LastSeen32P::Update(uint64_t key, uint32_t stamp) {
  const auto low = static_cast<uint32_t>(key);
  const auto cells = rows_.cellsOf(key);
  Seen seen{std::numeric_limits<uint32_t>::max(), kPerhapsSeen};
  for (const uint64_t* cell : cells) {
    const uint64_t c = *cell;
    if (c == 0) {
      seen = {0, kNeverSeen};
      break;
    }
    const auto cellStamp = static_cast<uint32_t>(c >> 32);
    if (static_cast<uint32_t>(c) == low) {
      seen = {cellStamp, kDefinitelySeen};
      break;
    }
    seen.stamp = std::min(seen.stamp, cellStamp);
  }
  if (last_ == 0) {
    // Starting at 1 at the lowest keeps every written cell non-zero, even for a key whose low half
    // is 0.
    first_ = last_ = stamp == 0 ? 1 : stamp;
  } else if (stamp >= last_) {
    last_ = stamp;
  }
  // Stores the clock, not the given stamp: a stamp of 90 after one of 100 is recorded as 100.
  const uint64_t cell = (static_cast<uint64_t>(last_) << 32) | low;
  for (uint64_t* c : cells) *c = cell;
  usage_.Count(seen.state);
  return seen;
}

}  // namespace qv::sampling
