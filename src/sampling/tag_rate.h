// The tag-rate detector: counts tag pairs that are new or were not seen for a minute, so
// that the metrics task can tell when tag values vary without bound.
#pragma once

#include <cstdint>
#include <string_view>

#include "output/telemetry.h"
#include "sampling/rate_detector.h"
#include "sampling/sketch.h"

namespace qv::sampling {

class TagRateDetector {
 public:
  // The sketch gets max(slots, 2 × rate × 60) slots; the rate detector's threshold is
  // `rate` new pairs per second.
  TagRateDetector(uint64_t slots, uint32_t timeThreshold, double rate, int64_t now);

  // A pair (name, value) was counted at `now`. Allocates nothing.
  void AddTag(std::string_view name, std::string_view value, Ts now);

  const RateDetector& Rate() const { return rate_; }
  std::size_t SketchBytes() const { return sketch_.Bytes(); }

 private:
  LastSeen32P sketch_;
  RateDetector rate_;
  uint32_t timeThreshold_;
};

// The key of a pair: the CRC-64 of name + "=" + value.
uint64_t TagPairKey(std::string_view name, std::string_view value);

}  // namespace qv::sampling
