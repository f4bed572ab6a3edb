// Whether the process has the rights to capture packets.
//
// The agent's native platform asks for an elevated administrator token (and optionally
// the debug privilege). On Linux the same question is answered from the process's
// credentials: the effective user id 0, or both CAP_NET_RAW and CAP_NET_ADMIN in the
// effective capability set, count as elevated; having both only in the permitted set
// (so the process could raise them) counts as an unelevated administrator. The debug
// privilege corresponds to CAP_SYS_PTRACE.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace qv::platform {

// Bits of the `wanted` argument of CurrentProcessHasPrivileges.
inline constexpr int kWantAdmin = 1;
inline constexpr int kWantElevated = 2;
inline constexpr int kWantDebug = 4;

// Answers of isAdmin.
inline constexpr int kNotAdmin = 0;
inline constexpr int kUnelevatedAdmin = 1;
inline constexpr int kElevatedAdmin = 2;

// What the verdict is made from; read from the kernel by ReadProcessCredentials.
struct ProcessCredentials {
  uid_t euid = 0;
  std::uint64_t effective = 0;  // capability bits, 1 << CAP_xxx
  std::uint64_t permitted = 0;
  bool ok = false;  // false when the capabilities could not be read
};
ProcessCredentials ReadProcessCredentials();

// 0, 1 or 2 (above) for the given credentials.
int ElevationOf(const ProcessCredentials& creds);
// Whether the credentials carry the debug privilege.
bool HasDebugPrivilege(const ProcessCredentials& creds);

// 0, 1 or 2 for this process; logs the verdict (elevated at debug level, else info).
int isAdmin();
// Whether the debug privilege is available to this process; logs the outcome.
bool tryToGetSeDebugPrivilege();

// The privilege state of a process: computed on first use, the debug privilege tried at
// most once. The probes are parameters so the bookkeeping can be checked on its own.
class PrivilegeState {
 public:
  PrivilegeState(std::function<int()> isAdminProbe, std::function<bool()> debugProbe)
      : isAdmin_(std::move(isAdminProbe)), tryDebug_(std::move(debugProbe)) {}

  // `wanted`: 1 or 2 ask for an elevated administrator, 4 for the debug privilege; 0 is
  // always true without computing anything.
  bool Has(int wanted);

 private:
  static constexpr int kComputed = 1;
  static constexpr int kUnelevated = 2;
  static constexpr int kElevated = 4;
  static constexpr int kDebugUntried = 8;
  static constexpr int kDebugEnabled = 16;

  std::mutex mu_;
  int bits_ = 0;
  std::function<int()> isAdmin_;
  std::function<bool()> tryDebug_;
};

// The process-wide state over this process's credentials.
bool CurrentProcessHasPrivileges(int wanted);

}  // namespace qv::platform
