#include "platform/lockfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/dirs.h"
#include "core/log.h"

namespace qv::platform {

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
  if (rc != 0) return Err(std::string(kLockHeld));
  return {};
}

Result<ProcessLock> LockProcess(const std::string& lockDir, const std::string& name) {
  if (auto st = MakeDirectories(lockDir, 0755); !st)
    log::Fatalf("error creating locking directory ({}): {}", lockDir, st.error());

  std::string path = (std::filesystem::path(lockDir) / name).string();
  // The lock directory may sit in a world-writable place: a symbolic link planted as the
  // lock file must not make a privileged agent create or lock a file elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) {
    const int err = errno;
    std::string reason = std::strerror(err);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    // A lock file left by a run under another user (root, say) is not a running agent.
    std::string hint =
        err == EACCES ? "; it belongs to another user: remove it or fix its owner" : "";
    return Err(fmt::format("cannot open the lock file: {} ({}{})", reason, path, hint));
  }
  ProcessLock lock(fd);
  if (auto st = LockFile_NoBlock(fd); !st) return Err(st.error());
  return lock;
}

std::optional<long> LockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the holder's pid,
  // then the file as major:minor:inode, the device numbers in hexadecimal.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, file;
    long pid = 0;
    if (!(in >> id >> kind)) continue;
    if (kind == "->") in >> kind;  // a waiter, listed under the lock it waits for
    if (!(in >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev))
      return pid;
  }
  return std::nullopt;
}

std::string LockFileName(const std::string& agentName, std::uint64_t hostId) {
  return fmt::format("{}_{}", agentName, hostId);
}

}  // namespace qv::platform
