// The agent's side of the capture helper (qv-dump): the permission check of the helper
// file, its command line, and the helper process itself with its standard output on a
// pipe that the agent reads as a capture stream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::capture {

// The low nine permission bits in the usual "rwxr-x---" form.
std::string PermissionText(uint32_t mode);

// Checks the helper file's permission bits. Strict: exactly "r-x------". Otherwise no
// permission may be present where "rwxr-xr--" has "-" (no group or other write, no
// execute for others); missing permissions are fine.
Status CheckExePermissions(const std::string& path, bool strict);

// The helper's arguments (without the program name): "-i" "any" "-B" (whole MiB of
// bufferSize) "-s" snaplen "-q" "-p" "-n" "-w" "-" "-f" filter.
std::vector<std::string> HelperArgs(int64_t bufferSize, int snaplen, const std::string& filter);

// A started helper process. Its standard output and standard error are the read ends
// returned by Start; its standard input is /dev/null, and it gets an empty environment
// and no other descriptor.
class HelperProcess {
 public:
  struct Started {
    std::shared_ptr<HelperProcess> process;
    int readFd = -1;  // the capture stream; the caller owns it
    int errFd = -1;   // the helper's standard error; the caller owns it
  };
  // Starts `path` (no search path) with `args`.
  static Result<Started> Start(const std::string& path, const std::vector<std::string>& args);

  ~HelperProcess();
  pid_t Pid() const { return pid_; }

  // Waits until the helper has exited and collects it; returns its exit code, or -1 when a
  // signal ended it (then `signal` tells which). Call from one task only.
  int Wait(int* signal = nullptr);
  // Asks the helper to end (SIGTERM); after `grace` without an exit it is killed. Safe
  // from any task and after the helper has exited (then it does nothing). Waits at most
  // `grace` (plus a moment).
  void Stop(std::chrono::milliseconds grace);
  bool Exited();

 private:
  HelperProcess() = default;
  bool signalIfRunning(int sig);

  pid_t pid_ = -1;
  std::mutex mu_;
  bool exited_ = false;
};

}  // namespace qv::capture
