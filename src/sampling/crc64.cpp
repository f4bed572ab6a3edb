#include "sampling/crc64.h"

#include <array>

namespace qv::sampling {

namespace {

constexpr uint64_t kReflectedPoly = 0xC96C5795D7870F42ULL;

constexpr std::array<uint64_t, 256> makeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kReflectedPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = makeTable();

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  uint64_t c = ~crc;
  for (unsigned char b : data) c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

uint64_t Crc64(std::string_view data) {
  return Crc64Update(0, data);
}

}  // namespace qv::sampling
