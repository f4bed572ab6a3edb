// CRC-64 with the ECMA-182 polynomial in its reflected form, all-ones initial and final
// value (the variant known as CRC-64/XZ). The sketches key byte strings by it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::sampling {

// The CRC of `data`; Crc64("123456789") is 0x995DC9BBDF1939FA.
uint64_t Crc64(std::string_view data);

// Continues a CRC over more bytes: Crc64Update(Crc64(a), b) == Crc64(a + b).
uint64_t Crc64Update(uint64_t crc, std::string_view data);

}  // namespace qv::sampling
