/*
 * Walks the text once with a counter instead of recursion, so stack use stays constant however
 * deep the input nests.
 */
#include "core/json_depth.h"

#include <fmt/format.h>

namespace qv {

Status CheckJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // The next byte is consumed unseen, so an escaped quote does not end the string.
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '/':
        // Comments (accepted in configuration files) may hold brackets that do not count.
        if (i + 1 < text.size() && text[i + 1] == '/') {
          const size_t end = text.find('\n', i);
          i = end == std::string_view::npos ? text.size() : end;
        } else if (i + 1 < text.size() && text[i + 1] == '*') {
          const size_t end = text.find("*/", i + 2);
          i = end == std::string_view::npos ? text.size() : end + 1;
        }
        break;
      case '[':
      case '{':
        if (++depth > maxDepth)
          return Err(fmt::format("JSON nested deeper than {} levels", maxDepth));
        break;
      case ']':
      case '}':
        // Stray closers stop at zero; a negative depth would let later text nest deeper than
        // maxDepth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace qv
