// How many processors the process's threads may run on at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qv::platform {

// Limits the process to `n` processors (the first n of those it may run on); 0 or a
// number at least the available count leaves it unlimited. The error says why the
// limit could not be set; the process then runs unlimited.
std::expected<void, std::string> LimitProcessors(int64_t n);

}  // namespace qv::platform
