// The log-level option: an integer 0…7 or a level name ("DEBUG", "warn", …).
//
// The usage text lists the levels by name, so the names are accepted too (in any case);
// the value is stored and printed as the integer, as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/option_value.h"

namespace qv::config {

class LevelValue : public Value {
 public:
  explicit LevelValue(int64_t* holder) : holder_(holder) {}

  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*holder_); }
  std::vector<std::string> Choices() const override;

 private:
  int64_t* holder_;
};

}  // namespace qv::config
