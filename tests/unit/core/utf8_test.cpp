// The shared UTF-8 decoder: valid sequences of every width, and the forms it refuses.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;  // 0: invalid
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"", 0, 0},
      {"\x80", 0, 0},              // continuation byte first
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},  // cut short
      {"\xC3(", 0, 0},     // bad continuation
  };
  for (const auto& c : cases) {
    auto [rune, width] = qv::utf8::DecodeRune(c.in);
    EXPECT_EQ(width, c.width) << testing::PrintToString(c.in);
    if (c.width) {
      EXPECT_EQ(rune, c.rune);
    }
  }
}

TEST(Utf8, Valid) {
  EXPECT_TRUE(qv::utf8::Valid(""));
  EXPECT_TRUE(qv::utf8::Valid("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(qv::utf8::Valid("caf\xC3"));
  EXPECT_FALSE(
      qv::utf8::Valid("a\xFF"
                      "b"));
}

}  // namespace
