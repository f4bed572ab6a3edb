/*
 * Renders capture counters as text, folding the per-kind decode failures into one total.
 */
#include "core/capture_stat.h"

#include <fmt/format.h>

#include <numeric>

namespace qv::capture {

std::string Stat::String() const {
  // The 64-bit start value keeps the sum of several 32-bit counters from wrapping.
  const uint64_t decodeErr =
      std::accumulate(DecodeErr.begin(), DecodeErr.end(), uint64_t{0},
                      [](uint64_t sum, const auto& kv) { return sum + kv.second; });
  return fmt::format("Captured: {}\nDecodeErr: {}\nReceived: {}\nDropped: {}\nIfDropped: {}",
                     Captured, decodeErr, Received, Dropped, IfDropped);
}

}  // namespace qv::capture
