// Decompression of OP_COMPRESSED payloads: Snappy block format and zlib streams.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace qv::mongo {

// Each checks that the output has exactly `expected` bytes, with the decoder's error
// texts. The output is never allowed to grow past `expected`: a hostile stream cannot
// make the decoder allocate more than the message claims.
Result<std::string> DecompressSnappy(std::span<const std::uint8_t> in, std::int32_t expected);
Result<std::string> DecompressZlib(std::span<const std::uint8_t> in, std::int32_t expected);

}  // namespace qv::mongo
