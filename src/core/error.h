// Errors as values: an operation that can fail returns Result<T> (or Status), whose
// error is the message text the caller logs or reports.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qv {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace qv
