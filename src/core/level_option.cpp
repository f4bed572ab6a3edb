/*
 * Resolves option text to a level integer, trying the level names first, then an integer parse
 * into the same holder.
 */
#include "core/level_option.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/strconv.h"

namespace qv::config {

Status LevelValue::Set(std::string_view text) {
  for (int level = log::DISABLED; level <= log::SOURCE; ++level) {
    std::string_view name = log::LevelName(level);
    // Sizes must match first, since std::equal reads as many bytes of name as text has.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          // Only the input is upper-cased, the names being capitals already: "warn" matches "WARN"
          // and stores 3.
          return std::toupper(static_cast<unsigned char>(a)) == b;
        })) {
      *holder_ = level;
      return {};
    }
  }
  IntegerValue<int64_t> number(holder_);
  // The parser's own error is replaced by one listing the names.
  if (auto st = number.Set(text); !st)
    return Err(fmt::format("not a level number or one of {}", fmt::join(Choices(), ", ")));
  return {};
}

std::vector<std::string> LevelValue::Choices() const {
  std::vector<std::string> out;
  for (int level = log::DISABLED; level <= log::SOURCE; ++level)
    out.emplace_back(log::LevelName(level));
  return out;
}

}  // namespace qv::config
