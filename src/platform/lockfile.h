// The single-instance lock: an exclusive lock on a file named after the agent and its
// host id, held for as long as the process keeps the ProcessLock.
//
// The lock is an advisory flock on the whole file, taken without waiting, so a second
// instance fails at once instead of queueing behind the first. The kernel drops it when
// the process ends, however it ends, so a crash never leaves a stale lock behind. The
// descriptor is close-on-exec: a child program (the capture helper) must not keep the
// lock alive after the agent is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::platform {

// An open, locked file; closing it (destruction) releases the lock.
class ProcessLock {
 public:
  ProcessLock() = default;
  explicit ProcessLock(int fd) : fd_(fd) {}
  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The error of a lock that another process holds (an open failure says
// "cannot open the lock file: REASON (PATH…)" instead).
inline constexpr std::string_view kLockHeld = "Cannot lock file";

// Locks the open file `fd` exclusively without waiting; "Cannot lock file" when another
// holder has it.
Status LockFile_NoBlock(int fd);

// Creates `lockDir` with its missing parents (0755; a failure ends the process with
// "error creating locking directory (DIR): ERROR"), opens or creates the file `name`
// in it (0400) and locks it. The open error or "Cannot lock file" is returned; the
// caller decides what a held lock means.
Result<ProcessLock> LockProcess(const std::string& lockDir, const std::string& name);

// The process holding the flock on the file at `path`, from the kernel's table of locks
// (/proc/locks); none when no process holds it or the table cannot be read. Messages use
// it so an operator sees which process to stop.
std::optional<long> LockHolder(const std::string& path);

// The lock file's name for an agent and its host id: "NAME_HOSTID".
std::string LockFileName(const std::string& agentName, std::uint64_t hostId);

}  // namespace qv::platform
