// The accepted range of every option that sizes memory or a buffer. A value outside it
// would wrap when narrowed (max-conn 4294967297 tracking one connection), fail an
// allocation deep inside a task, or take the host's memory, so start-up refuses it with
// the option, the value, where it came from and the accepted range.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/options.h"
#include "core/config.h"
#include "core/error.h"

namespace qv::agent {

struct OptionLimit {
  std::string_view option;
  int64_t Settings::*field;
  int64_t min;
  int64_t max;
};

// The agent's limits, one row per option.
std::span<const OptionLimit> OptionLimits();

// The first option of `limits` outside its range, as an error naming the option, its
// value, its source and the range; success when every value is accepted.
Status CheckLimits(const Settings& s, const config::Config& cfg,
                   std::span<const OptionLimit> limits = OptionLimits());

// One value against one range.
Status CheckLimit(std::string_view option, int64_t value, int64_t min, int64_t max,
                  std::string_view source);

// One value against the agent's range for the option of that name (for programs with
// their own option tables); success for an option without a limit.
Status CheckOptionValue(std::string_view option, int64_t value, std::string_view source);

}  // namespace qv::agent
