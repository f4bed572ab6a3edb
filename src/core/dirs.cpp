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
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return Err(fmt::format("mkdir {}: {}", partial.string(), std::strerror(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return Err(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

}  // namespace qv
