/*
 * Decodes UTF-8 one sequence at a time; validation repeats that, advancing by each width until the
 * text ends or fails.
 */
#include "core/utf8.h"

namespace qv::utf8 {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const std::size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (n == 0 || c0 > 0xF4 || s.size() < n) return {0, 0};
  // Width 3 gives mask 0x0F, so 0xE2 contributes 2.
  char32_t r = c0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Indexed by width: C0 80 decodes to 0, below 0x80, so it fails as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

bool Valid(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = DecodeRune(s).second;
    // Removing zero bytes would loop forever.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace qv::utf8
