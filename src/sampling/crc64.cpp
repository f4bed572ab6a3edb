#include "sampling/crc64.h"

#include <array>
#include <cstring>

namespace qv::sampling {

namespace {

constexpr uint64_t kReflectedPoly = 0xC96C5795D7870F42ULL;

// Slicing by 8: table k holds the CRC of a byte followed by k zero bytes, so eight input
// bytes are folded in with eight independent lookups instead of eight dependent steps.
// The tag and sampling sketches hash a short key for every operation.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kReflectedPoly : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xff] ^ (t[k - 1][i] >> 8);
  return t;
}

constexpr Tables kTables = makeTables();

uint64_t load64le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  uint64_t c = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    c ^= load64le(p);
    c = kTables[7][c & 0xff] ^ kTables[6][(c >> 8) & 0xff] ^ kTables[5][(c >> 16) & 0xff] ^
        kTables[4][(c >> 24) & 0xff] ^ kTables[3][(c >> 32) & 0xff] ^ kTables[2][(c >> 40) & 0xff] ^
        kTables[1][(c >> 48) & 0xff] ^ kTables[0][c >> 56];
  }
  for (; n > 0; --n, ++p) c = kTables[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return ~c;
}

uint64_t Crc64(std::string_view data) {
  return Crc64Update(0, data);
}

}  // namespace qv::sampling
