#include "platform/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "core/log.h"

namespace qv::platform {
namespace {

constexpr std::uint64_t Bit(int cap) {
  return std::uint64_t{1} << cap;
}
constexpr std::uint64_t kCaptureCaps = Bit(CAP_NET_RAW) | Bit(CAP_NET_ADMIN);

}  // namespace

ProcessCredentials ReadProcessCredentials() {
  ProcessCredentials creds;
  creds.euid = ::geteuid();
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) == 0) {
    creds.effective = data[0].effective | (std::uint64_t{data[1].effective} << 32);
    creds.permitted = data[0].permitted | (std::uint64_t{data[1].permitted} << 32);
    creds.ok = true;
  }
  return creds;
}

int ElevationOf(const ProcessCredentials& creds) {
  if (creds.euid == 0) return kElevatedAdmin;
  if (!creds.ok) return kNotAdmin;
  if ((creds.effective & kCaptureCaps) == kCaptureCaps) return kElevatedAdmin;
  if ((creds.permitted & kCaptureCaps) == kCaptureCaps) return kUnelevatedAdmin;
  return kNotAdmin;
}

bool HasDebugPrivilege(const ProcessCredentials& creds) {
  return creds.euid == 0 || (creds.ok && (creds.effective & Bit(CAP_SYS_PTRACE)) != 0);
}

int isAdmin() {
  ProcessCredentials creds = ReadProcessCredentials();
  std::string prefix =
      fmt::format("isAdmin: euid {}; CapEff {:016x};", creds.euid, creds.effective);
  if (!creds.ok) prefix = fmt::format("isAdmin: euid {}; capget failed;", creds.euid);
  int answer = ElevationOf(creds);
  switch (answer) {
    case kElevatedAdmin:
      log::Debugf("{} elevated admin", prefix);
      break;
    case kUnelevatedAdmin:
      log::Printf("{} unelevated admin", prefix);
      break;
    default:
      log::Printf("{} not an admin", prefix);
  }
  return answer;
}

bool tryToGetSeDebugPrivilege() {
  if (HasDebugPrivilege(ReadProcessCredentials())) {
    log::Debugf("tryToGetSeDebugPrivilege: success");
    return true;
  }
  log::Printf("tryToGetSeDebugPrivilege: CAP_SYS_PTRACE not effective");
  return false;
}

bool PrivilegeState::Has(int wanted) {
  if (wanted == 0) return true;
  std::lock_guard lock(mu_);
  if ((bits_ & kComputed) == 0) {
    bits_ |= kComputed | kDebugUntried;
    switch (isAdmin_()) {
      case kUnelevatedAdmin:
        bits_ |= kUnelevated;
        break;
      case kElevatedAdmin:
        bits_ |= kElevated;
        break;
    }
  }
  if (wanted & kWantDebug) {
    if (bits_ & kDebugUntried) {
      bits_ &= ~kDebugUntried;
      if (tryDebug_()) bits_ |= kDebugEnabled;
    }
    if ((bits_ & kDebugEnabled) == 0) return false;
  }
  if ((wanted & (kWantAdmin | kWantElevated)) && (bits_ & kElevated) == 0) return false;
  return true;
}

bool CurrentProcessHasPrivileges(int wanted) {
  static PrivilegeState* state = new PrivilegeState(isAdmin, tryToGetSeDebugPrivilege);
  return state->Has(wanted);
}

}  // namespace qv::platform
