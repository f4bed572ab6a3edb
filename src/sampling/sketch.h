// Sketches: fixed-size probabilistic tables keyed by 64-bit numbers, so that the filters
// and the tag handling remember digests and tag pairs in bounded memory whatever the
// number of distinct keys.
//
// Every sketch has 7 rows whose sizes are the 7 consecutive primes not smaller than
// ceil(n * 10 / 7) for n requested slots; a key lives in cell key mod (row size) of every
// row. Cells are never cleared: stale entries simply lose against newer ones. Lookups and
// updates allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::sampling {

inline constexpr int kSketchRows = 7;
// The prime table covers the odd numbers up to this bound (and 2).
inline constexpr uint64_t kSketchPrimeLimit = 1498111;

// The 7 row sizes for `slots` requested slots. Throws std::length_error("NewSketch
// unsupported size") when fewer than 7 primes of the table lie at or above the start
// value (from about 1.05 million slots on).
std::array<uint32_t, kSketchRows> SketchRowSizes(uint64_t slots);

// Whether `n` is in the table of primes (2 and the odd primes up to the limit).
bool SketchTablePrime(uint64_t n);

// The rows of one sketch, all cells in one allocation. The cells start as the zero pages
// calloc hands out instead of being written at creation: a sketch sized for a million
// slots (max-tag-slots) costs memory and start-up time only for the pages its keys reach.
template <typename Cell>
class sketchRows {
  static_assert(std::is_trivially_copyable_v<Cell> &&
                    std::is_trivially_default_constructible_v<Cell>,
                "sketch cells start as zero bytes");

 public:
  explicit sketchRows(uint64_t slots) : sizes_(SketchRowSizes(slots)) {
    std::size_t total = 0;
    for (int i = 0; i < kSketchRows; ++i) {
      offsets_[i] = total;
      total += sizes_[i];
    }
    cells_.reset(static_cast<Cell*>(std::calloc(total, sizeof(Cell))));
    if (!cells_) throw std::bad_alloc();
    count_ = total;
  }
  Cell& at(int row, uint64_t key) { return cells_[offsets_[row] + key % sizes_[row]]; }
  // The key's cell in every row, for a lookup followed by an update: each row's division
  // is done once.
  std::array<Cell*, kSketchRows> cellsOf(uint64_t key) {
    std::array<Cell*, kSketchRows> out;
    for (int i = 0; i < kSketchRows; ++i) out[i] = &at(i, key);
    return out;
  }
  const Cell& at(int row, uint64_t key) const { return cells_[offsets_[row] + key % sizes_[row]]; }
  const std::array<uint32_t, kSketchRows>& Sizes() const { return sizes_; }
  std::size_t Bytes() const { return count_ * sizeof(Cell); }

 private:
  struct freeCells {
    void operator()(Cell* p) const { std::free(p); }
  };
  std::array<uint32_t, kSketchRows> sizes_;
  std::array<std::size_t, kSketchRows> offsets_{};
  std::size_t count_ = 0;
  std::unique_ptr<Cell[], freeCells> cells_;
};

// Last-seen stamps (lastseen32): one 32-bit stamp per cell, 0 = empty.
class LastSeen32 {
 public:
  explicit LastSeen32(uint64_t slots) : rows_(slots) {}
  // The smallest stamp of the key's cells; 0 as soon as one of them is empty.
  uint32_t Lookup(uint64_t key) const;
  // Writes the stamp into all of the key's cells.
  void Update(uint64_t key, uint32_t stamp);
  // Writes the stamp and returns the cells' smallest previous value (unsigned).
  uint32_t Swap(uint64_t key, uint32_t stamp);
  const std::array<uint32_t, kSketchRows>& Sizes() const { return rows_.Sizes(); }
  std::size_t Bytes() const { return rows_.Bytes(); }

 private:
  sketchRows<uint32_t> rows_;
};

// What a membership update found.
enum SeenState : int {
  kNeverSeen = 0,       // a cell was empty: certainly new
  kPerhapsSeen = 1,     // every cell was taken, none by this key's fingerprint
  kDefinitelySeen = 2,  // a cell held this key's fingerprint
};

// The 32-bit fingerprint of a key: its low half; when that is 0, its high half if the
// key exceeds 32 bits, else a fixed constant.
uint32_t SketchFingerprint(uint64_t key);

// How full a membership sketch is: the capacity it was sized for, and the keys that were
// certainly new (lower bound of the distinct keys) or not certainly known (upper bound).
class sketchUsage {
 public:
  explicit sketchUsage(uint32_t firstRow)
      : capacity_((static_cast<uint64_t>(firstRow) * 7 + 9) / 10) {}
  void Count(SeenState s) {
    if (s == kNeverSeen) ++usedLower_;
    if (s != kDefinitelySeen) ++usedUpper_;
  }
  uint64_t Capacity() const { return capacity_; }
  uint64_t UsedLower() const { return usedLower_; }
  uint64_t UsedUpper() const { return usedUpper_; }

 private:
  uint64_t capacity_;
  uint64_t usedLower_ = 0;
  uint64_t usedUpper_ = 0;
};

// Membership (set): one fingerprint per cell.
class SetSketch {
 public:
  // Where a key lives: its fingerprint and its cell in every row. Found once, it stands
  // for the key in Update for as long as the sketch lives, saving the rows' divisions
  // for a key that comes back.
  struct Slot {
    uint32_t fingerprint = 0;
    std::array<uint32_t*, kSketchRows> cells{};
  };

  explicit SetSketch(uint64_t slots);
  // Looks the key up and records it, in one pass (see SeenState).
  SeenState Update(uint64_t key) { return Update(SlotOf(key)); }
  SeenState Update(const Slot& slot);
  Slot SlotOf(uint64_t key);
  const sketchUsage& Usage() const { return usage_; }
  const std::array<uint32_t, kSketchRows>& Sizes() const { return rows_.Sizes(); }
  std::size_t Bytes() const { return rows_.Bytes(); }

 private:
  sketchRows<uint32_t> rows_;
  sketchUsage usage_;
};

// Membership of byte strings (setbyte): a set keyed by the CRC-64 of the bytes.
class SetByteSketch {
 public:
  explicit SetByteSketch(uint64_t slots) : set_(slots) {}
  SeenState Update(std::string_view bytes);
  // The place of bytes whose Crc64 the caller already has, for Update.
  SetSketch::Slot SlotOfCrc(uint64_t crc) { return set_.SlotOf(crc); }
  SeenState Update(const SetSketch::Slot& slot) { return set_.Update(slot); }
  const SetSketch& Set() const { return set_; }
  std::size_t Bytes() const { return set_.Bytes(); }

 private:
  SetSketch set_;
};

// Last-seen stamps with fingerprints (lastseen32p): each cell holds a stamp in its high
// half and the key's low 32 bits in its low half, so a lookup can tell this key's own
// stamp from a colliding one. Stamps written never go back in time.
class LastSeen32P {
 public:
  explicit LastSeen32P(uint64_t slots);
  struct Seen {
    uint32_t stamp;  // 0 when never seen
    SeenState state;
  };
  // Looks the key up, then writes the current last stamp with its fingerprint into all
  // cells. The first stamp ever given (1 if 0) starts the sketch's clock; later a stamp
  // at least as large as the clock advances it.
  Seen Update(uint64_t key, uint32_t stamp);
  const sketchUsage& Usage() const { return usage_; }
  uint32_t First() const { return first_; }
  uint32_t Last() const { return last_; }
  std::size_t Bytes() const { return rows_.Bytes(); }

 private:
  sketchRows<uint64_t> rows_;
  sketchUsage usage_;
  uint32_t first_ = 0;
  uint32_t last_ = 0;
};

}  // namespace qv::sampling
