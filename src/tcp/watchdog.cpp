/*
 * Watches, from one long-running task, whether capture still matches the bindings it started with
 * and whether traffic flows. Watchdog waits on the quit signal with a deadline; each time the
 * deadline passes, WatchdogCheck::Tick compares a fresh fingerprint with the reference and updates
 * the inactivity count. A quit or a verdict leads to the same ending: a timer thread that forces
 * the exit is started first, then the sniffers are torn down on another thread, and the task idles
 * until the process ends.
 */
#include "tcp/watchdog.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "capture/bindings.h"
#include "capture/netdevice.h"
#include "core/log.h"
#include "core/strconv.h"
#include "tcp/sniffer.h"

namespace qv::tcp {

namespace {

// Checks without resolvable bindings before they count as gone for good (the 15th).
constexpr int kUnresolvableLimit = 14;
// Minutes without traffic in both directions before capture is restarted.
constexpr int kInactiveLimit = 61;

std::string bindingsMessage(const WatchdogCheck::Inputs& in, const std::string& from,
                            const std::string& to) {
  // The tripled braces print each fingerprint inside one literal pair, as in "from {eth0-a-} to
  // {eth0-b-}".
  return fmt::format("Bindings ([{}]/{}/{}) changed from {{{}}} to {{{}}}",
                     fmt::join(in.devices, " "), in.bindingText, in.supportIPv6, from, to);
}

// The thread owns copies of what it needs and is detached, so the exit comes after the grace
// period even if the teardown hangs or the caller is blocked.
void armForcedExit(std::chrono::seconds grace, std::function<void()> exitProcess) {
  std::thread([grace, exitProcess = std::move(exitProcess)] {
    std::this_thread::sleep_for(grace);
    exitProcess();
  }).detach();
}

[[noreturn]] void waitForProcessEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindingText, bool supportIPv6) {
  auto bindings = capture::ParseBindings(bindingText, true);
  if (!bindings) return "";
  const std::string joined = bindings->GetBinds();
  std::vector<std::string> names = devices;
  if (names.empty()) {
    auto all = capture::NetworkDevices();
    if (all) names = *all;
    // Sorted so that a different enumeration order does not look like a change of bindings; a list
    // given by the caller keeps its order.
    std::sort(names.begin(), names.end());
  }
  std::string out;
  for (const auto& name : names) {
    capture::Netdevice dev = capture::DenormalizeBindings(joined, supportIPv6, true, name);
    // Devices without endpoints leave no trace, so an unrelated interface coming or going does not
    // alter the fingerprint. A device eth0 with endpoints A and B adds "eth0-A-B-".
    if (dev.Binds.empty()) continue;
    out += name + "-";
    for (const auto& b : dev.Binds) out += b.String() + "-";
  }
  return out;
}

WatchdogCheck::WatchdogCheck(Inputs in, Probes probes, WatchdogCheckin checkin)
    : in_(std::move(in)), probes_(std::move(probes)), checkin_(std::move(checkin)) {
  // May be empty when nothing resolves yet; Tick then adopts the first fingerprint that does.
  reference_ = probes_.fingerprint();
}

std::optional<WatchdogCheck::Verdict> WatchdogCheck::Tick() {
  std::optional<Verdict> verdict;
  const std::string current = probes_.fingerprint();
  if (!reference_.empty() && !current.empty()) {
    if (current != reference_)
      verdict = Verdict{bindingsMessage(in_, reference_, current)};
    else
      unresolvable_ = 0;
  } else if (!reference_.empty()) {
    // The counter holds the failed checks before this one, so the verdict falls on the 15th in a
    // row; a check that matches the reference starts the count over.
    if (unresolvable_ == kUnresolvableLimit)
      verdict = Verdict{bindingsMessage(in_, reference_, "unresolvable")};
    ++unresolvable_;
  } else if (current.empty()) {
    if (unresolvable_ == kUnresolvableLimit) verdict = Verdict{"Could not resolve bindings"};
    ++unresolvable_;
  } else {
    // First successful resolution after a start without one: it becomes the reference and raises
    // no verdict.
    reference_ = current;
    unresolvable_ = 0;
  }

  if (in_.trackInactivity) {
    // The request flag is looked at (and cleared) only when responses were seen.
    const bool both = probes_.takeResponseActivity() && probes_.takeRequestActivity();
    if (both) {
      if (checkin_.ok) checkin_.ok();
      inactiveMinutes_ = 0;
    } else {
      // The first quiet minute is not reported; failing is called from the second one on.
      if (inactiveMinutes_ != 0 && checkin_.failing) checkin_.failing();
      ++inactiveMinutes_;
      if (inactiveMinutes_ < kInactiveLimit) {
        log::Debugf("Network watchdog inactivityMinutes = {}", inactiveMinutes_);
      } else {
        // Replaces a bindings verdict from the same tick. The count is already raised here, so 60
        // quiet minutes only log and the 61st ends capture.
        verdict = Verdict{
            fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactiveMinutes_),
            true};
      }
    }
  }
  return verdict;
}

std::chrono::nanoseconds WatchdogMinute() {
#ifdef QV_TEST_HOOKS
  if (const char* ms = std::getenv("QV_TEST_WATCHDOG_MINUTE_MS")) {
    auto n = strconv::ParseInt(ms, 10, 64);
    // Zero, negative or unparsable values fall back to the real minute.
    if (n && *n > 0) return std::chrono::milliseconds(*n);
  }
#endif
  return std::chrono::minutes(1);
}

void Watchdog(std::vector<std::string> devices, std::string bindingText, bool supportIPv6,
              std::shared_ptr<Signal> quit, WatchdogCheckin checkin,
              std::function<void()> inactivity, WatchdogRuntime runtime) {
  if (!runtime.nuke) runtime.nuke = nukeAllSniffers;
  if (!runtime.exitProcess)
    runtime.exitProcess = [] {
      // _Exit runs no static destructors or exit handlers, which could clash with threads still
      // running, so buffered output is flushed explicitly first.
      std::fflush(nullptr);
      std::_Exit(0);
    };
  // Tells the code after the handlers whether the process was already due to end when an exception
  // struck.
  bool armed = false;
  try {
    WatchdogCheck::Inputs in{devices, bindingText, supportIPv6, static_cast<bool>(inactivity)};
    WatchdogCheck check(in,
                        {[devices, bindingText, supportIPv6] {
                           return computeCurrentBindings(devices, bindingText, supportIPv6);
                         },
                         TakeResponseActivity, TakeRequestActivity},
                        std::move(checkin));
    log::Debugf("Network watchdog started");
    auto next = std::chrono::steady_clock::now() + runtime.minute;
    for (;;) {
      std::monostate none;
      if (quit->recvUntil(none, next) != RecvStatus::Empty) {
        log::Debugf("Network watchdog was asked to quit");
        armForcedExit(runtime.quitGrace, runtime.exitProcess);
        armed = true;
        std::thread(runtime.nuke).detach();
        waitForProcessEnd();
      }
      // Advances from the previous deadline, not from now, so the time a tick takes does not add
      // up as drift.
      next += runtime.minute;
      auto verdict = check.Tick();
      if (!verdict) continue;
      log::Warnf("{}", verdict->message);
      armForcedExit(runtime.messageGrace, runtime.exitProcess);
      armed = true;
      // Runs after the exit is armed, so a callback that blocks cannot keep the process alive.
      if (verdict->inactivity && inactivity) inactivity();
      std::thread(runtime.nuke).detach();
      quit->waitClosed();
      log::Debugf("BreakLoop worked");
      waitForProcessEnd();
    }
  } catch (const std::exception& ex) {
    log::Warnf("Network watchdog failed: {}", ex.what());
  } catch (...) {
    log::Warnf("Network watchdog failed");
  }
  // Reached only after an exception, since the loop never ends normally. If an exit was armed it
  // happens now; otherwise the watchdog just stops and the process goes on.
  if (armed) runtime.exitProcess();
}

}  // namespace qv::tcp
