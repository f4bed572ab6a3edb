// The accepted range of every option that sizes memory or a buffer. A value outside it
// would wrap when narrowed (max-conn 4294967297 tracking one connection), fail an
// allocation deep inside a task, or take the host's memory, so start-up refuses it with
// the option, the value, where it came from and the accepted range. The options that size
// a sketch (max-sample-slots, max-tag-slots, sample-rate-limit, and max-avg-digest-rate
// through the tag-rate detector's 2 x rate x 60 slots) accept what a sketch can hold.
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

struct FloatOptionLimit {
  std::string_view option;
  double Settings::*field;
  double min;
  double max;
};

// The agent's limits, one row per option.
std::span<const OptionLimit> OptionLimits();
std::span<const FloatOptionLimit> FloatOptionLimits();

// The largest number of slots a sketch can be made with.
uint64_t SketchMaxSlots();

// The first option of `limits` (then of the float limits) outside its range, as an error
// naming the option, its value, its source and the range; success when every value is
// accepted.
Status CheckLimits(const Settings& s, const config::Config& cfg,
                   std::span<const OptionLimit> limits = OptionLimits());

// The option of that name in `s` against its range, as set by `source`; success for an
// option without a limit.
Status CheckOptionLimit(const Settings& s, std::string_view option, std::string_view source);

// One value against one range.
Status CheckLimit(std::string_view option, int64_t value, int64_t min, int64_t max,
                  std::string_view source);

// One value against the agent's range for the option of that name (for programs with
// their own option tables); success for an option without a limit.
Status CheckOptionValue(std::string_view option, int64_t value, std::string_view source);

}  // namespace qv::agent
