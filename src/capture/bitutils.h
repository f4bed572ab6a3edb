// Small byte helpers shared by the capture code and the wire decoder. Header-only so
// that a module that does not link the capture library can still use them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "core/capture_stat.h"
#include "core/error.h"

namespace qv::capture {

// The bytes before the first zero byte (the zero excluded); the end-of-data error when
// there is no zero byte.
inline Result<std::span<const uint8_t>> GetCSlice(std::span<const uint8_t> bytes) {
  auto zero = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  if (zero == bytes.end()) return Err(kEndOfData);
  return bytes.first(static_cast<size_t>(zero - bytes.begin()));
}

}  // namespace qv::capture
