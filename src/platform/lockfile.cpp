#include "platform/lockfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace qv::platform {
namespace {

// Creates `dir` and every missing parent with mode 0755 (less the umask); directories
// that already exist keep their modes.
Status MakeDirectories(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Err(fmt::format("mkdir {}: {}", partial.string(), std::strerror(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return Err(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

}  // namespace

ProcessLock::ProcessLock(ProcessLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessLock::~ProcessLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status LockFile_NoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err("Cannot lock file");
  return {};
}

Result<ProcessLock> LockProcess(const std::string& lockDir, const std::string& name) {
  if (auto st = MakeDirectories(lockDir); !st)
    log::Fatalf("error creating locking directory ({}): {}", lockDir, st.error());

  std::string path = (std::filesystem::path(lockDir) / name).string();
  // The lock directory may sit in a world-writable place: a symbolic link planted as the
  // lock file must not make a privileged agent create or lock a file elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  ProcessLock lock(fd);
  if (auto st = LockFile_NoBlock(fd); !st) return Err(st.error());
  return lock;
}

std::string LockFileName(const std::string& agentName, std::uint64_t hostId) {
  return fmt::format("{}_{}", agentName, hostId);
}

}  // namespace qv::platform
