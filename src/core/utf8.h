// The one UTF-8 decoder every text check uses: quoting, JSON rendering and validation
// agree on what is valid (no overlong forms, surrogates or code points above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace qv::utf8 {

// Decodes the sequence at the start of `s`: its code point and width in bytes (1 to 4),
// or width 0 when the first byte does not start a valid sequence (or `s` is empty).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// Whether all of `s` is valid UTF-8.
bool Valid(std::string_view s);

}  // namespace qv::utf8
