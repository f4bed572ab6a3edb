/*
 * Turns the process's user id and capability sets into yes-or-no answers about its privileges.
 * ReadProcessCredentials takes a snapshot, ElevationOf and HasDebugPrivilege judge it without
 * further system calls, and isAdmin and tryToGetSeDebugPrivilege add the logging. PrivilegeState
 * runs those two as probes and keeps their answers in a bit set, so credentials that change later
 * do not alter a cached verdict.
 */
#include "platform/privileges.h"

#include <sys/capability.h>
#include <unistd.h>

#include <algorithm>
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
  cap_t caps = ::cap_get_proc();
  // On this path ok stays false, but the user id is already filled in and can still be used.
  if (caps == nullptr) return creds;
  // A mask holds 64 bits, and shifting by 64 or more would be undefined.
  const int last = std::min(static_cast<int>(::cap_max_bits()), 64);
  for (int cap = 0; cap < last; ++cap) {
    cap_flag_value_t on = CAP_CLEAR;
    if (::cap_get_flag(caps, cap, CAP_EFFECTIVE, &on) == 0 && on == CAP_SET)
      creds.effective |= Bit(cap);
    if (::cap_get_flag(caps, cap, CAP_PERMITTED, &on) == 0 && on == CAP_SET)
      creds.permitted |= Bit(cap);
  }
  ::cap_free(caps);
  creds.ok = true;
  return creds;
}

int ElevationOf(const ProcessCredentials& creds) {
  // Root is judged before ok, so it counts as elevated even when the capabilities could not be
  // read.
  if (creds.euid == 0) return kElevatedAdmin;
  if (!creds.ok) return kNotAdmin;
  // Both bits must be present: CAP_NET_RAW alone fails this comparison.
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
  // Held while the probes run, so concurrent first callers wait for one result. A probe must not
  // call Has on the same object, since the mutex is not recursive.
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
      // Cleared before the probe runs, so a refusal is remembered too and later calls return false
      // without trying again.
      bits_ &= ~kDebugUntried;
      if (tryDebug_()) bits_ |= kDebugEnabled;
    }
    if ((bits_ & kDebugEnabled) == 0) return false;
  }
  if ((wanted & (kWantAdmin | kWantElevated)) && (bits_ & kElevated) == 0) return false;
  return true;
}

bool CurrentProcessHasPrivileges(int wanted) {
  // Allocated once and not deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static PrivilegeState* state = new PrivilegeState(isAdmin, tryToGetSeDebugPrivilege);
  return state->Has(wanted);
}

}  // namespace qv::platform
