// Splitting a text at a separator.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

// Every piece between separators, empty ones included: "a,,b" gives "a", "", "b" and an
// empty text gives one empty piece. The pieces view s.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace qv
