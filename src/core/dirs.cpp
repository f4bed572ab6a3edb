#include "core/dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv {

Status MakeDirectories(const std::string& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    if (part.empty()) continue;  // the empty name after a trailing slash
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    // mkdir may answer "permission denied" for a directory that exists in a parent the
    // user cannot write to: only a missing directory is an error.
    const int err = errno;
    std::error_code ec;
    if (!std::filesystem::is_directory(partial, ec))
      return Err(fmt::format("mkdir {}: {}", partial.string(), std::strerror(err)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return Err(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

}  // namespace qv
