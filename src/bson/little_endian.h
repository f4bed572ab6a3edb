// The little-endian integers of BSON and of the wire protocol's headers, read from bytes
// at any alignment (the compiler makes one load of each on little-endian hosts).
#pragma once

#include <cstdint>

namespace qv::bson {

inline std::uint32_t Le32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

inline std::uint64_t Le64(const std::uint8_t* b) {
  return std::uint64_t{Le32(b)} | std::uint64_t{Le32(b + 4)} << 32;
}

}  // namespace qv::bson
