/*
 * Hashes each tag pair, checks the sketch for it, and feeds the rate detector only when the pair
 * is new or stale.
 */
#include "sampling/tag_rate.h"

#include <algorithm>
#include <cmath>

#include "sampling/crc64.h"

namespace qv::sampling {

uint64_t TagPairKey(std::string_view name, std::string_view value) {
  return Crc64Update(Crc64Update(Crc64(name), "="), value);
}

// A negative rate is clamped to 0 before the unsigned cast; rate 10 asks for at least 1200 slots.
TagRateDetector::TagRateDetector(uint64_t slots, uint32_t timeThreshold, double rate, int64_t now)
    : sketch_(std::max<uint64_t>(slots,
                                 static_cast<uint64_t>(std::max(0.0, std::floor(2 * rate * 60))))),
      rate_(rate, now),
      timeThreshold_(timeThreshold) {}

void TagRateDetector::AddTag(std::string_view name, std::string_view value, Ts now) {
  const LastSeen32P::Seen seen = sketch_.Update(TagPairKey(name, value), now.Seconds);
  // With a threshold of 60 at second 1000, a stamp of 940 counts again, 941 does not.
  if (seen.state != kDefinitelySeen || seen.stamp <= now.Seconds - timeThreshold_)
    rate_.Inc(now.Seconds, 1);
}

}  // namespace qv::sampling
