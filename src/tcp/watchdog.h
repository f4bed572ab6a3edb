// The network watchdog: capture is set up once, from what the bindings resolved to at
// start. Once a minute the watchdog checks that this still holds (the bindings resolve to
// the same devices and endpoints) and that database traffic is seen at all. When the
// bindings change, stay unresolvable for 15 minutes, or no traffic in both directions has
// been seen for 61 minutes, it ends all capture and makes the process exit with status 0,
// so that a supervisor starts the agent afresh on the new picture.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"

namespace qv::tcp {

// The binding fingerprint: for each device of `devices` (every network device, sorted,
// when empty) with endpoints, its name, "-" and each endpoint followed by "-". Empty when
// the binding text does not parse (or resolve).
std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindingText, bool supportIPv6);

// How the watchdog reports the capture's health ("Pcap" check-in state); either may be
// empty.
struct WatchdogCheckin {
  std::function<void()> ok;
  std::function<void()> failing;
};

// One minute's checks, apart from timing and process control so they can be checked on
// their own.
class WatchdogCheck {
 public:
  struct Inputs {
    std::vector<std::string> devices;
    std::string bindingText;
    bool supportIPv6 = false;
    bool trackInactivity = false;  // an inactivity callback was given
  };
  struct Probes {
    std::function<std::string()> fingerprint;
    std::function<bool()> takeResponseActivity;
    std::function<bool()> takeRequestActivity;
  };
  struct Verdict {
    std::string message;
    bool inactivity = false;
  };

  // Takes the reference fingerprint.
  WatchdogCheck(Inputs in, Probes probes, WatchdogCheckin checkin);
  // The checks of one tick; a verdict when capture must end.
  std::optional<Verdict> Tick();

  int UnresolvableCount() const { return unresolvable_; }
  int InactiveMinutes() const { return inactiveMinutes_; }

 private:
  Inputs in_;
  Probes probes_;
  WatchdogCheckin checkin_;
  std::string reference_;
  int unresolvable_ = 0;
  int inactiveMinutes_ = 0;
};

// Process control of the watchdog; the defaults are the real ones.
struct WatchdogRuntime {
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  std::chrono::seconds quitGrace{10};
  std::chrono::seconds messageGrace{20};
  std::function<void()> nuke;         // nukeAllSniffers
  std::function<void()> exitProcess;  // ends the process with status 0
};

// The minute of this build: one minute, except that test builds take
// QV_TEST_WATCHDOG_MINUTE_MS from the environment so tests need not wait real minutes.
std::chrono::nanoseconds WatchdogMinute();

// The watchdog task; runs until the process ends. `quit` delivers a value or closes when
// the agent shuts down. `inactivity` may be empty (then no inactivity tracking).
void Watchdog(std::vector<std::string> devices, std::string bindingText, bool supportIPv6,
              std::shared_ptr<Signal> quit, WatchdogCheckin checkin,
              std::function<void()> inactivity, WatchdogRuntime runtime = {});

}  // namespace qv::tcp
