// TCP sequence numbers are counted modulo 2^32: a stream's numbers wrap, and a number
// 2^31 or less ahead of another is after it (as TCP itself compares them).
#pragma once

#include <cstdint>

namespace qv::tcp {

// True when sequence number a comes before b.
constexpr bool SeqBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

}  // namespace qv::tcp
