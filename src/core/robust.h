// Robust tasks: a worker that faults (an exception escapes its function) is re-run
// instead of taking the agent down, until faults keep coming too fast for too long.
//
// The restart guard averages the fault rate (1 / seconds between faults) with a moving
// average whose window follows the timeout. While the average stays above the rate limit
// for longer than the timeout the guard gives up, and that ends the whole process with
// exit code 2: a worker that cannot run is worse than a visible restart by a supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/ewma.h"

namespace qv::robustly {

using Clock = std::chrono::system_clock;

// Exit code when a robust task gives up.
inline constexpr int kGiveUpExitCode = 2;

struct RunOptions {
  // Faults per second above which the guard counts as exceeding; 0 means 1.
  double RateLimit = 0;
  // How long the guard may stay exceeding before giving up, and the averaging window;
  // zero (or negative) means 1 second.
  std::chrono::nanoseconds Timeout{0};
  // Pause before re-running after a fault; none when not positive.
  std::chrono::nanoseconds RetryDelay{0};
  // Print each fault with what is known of its origin.
  bool PrintStack = false;
  // Where faults are printed (one text per fault); empty means an information line.
  std::function<void(const std::string&)> Printer;
  // The current time; empty means the system clock. Tests inject their own.
  std::function<Clock::time_point()> Now;
};

// The fault-rate bookkeeping of one guarded run, apart from running anything, so the
// decision can be followed fault by fault.
class RestartGuard {
 public:
  RestartGuard(double rateLimit, std::chrono::nanoseconds timeout, Clock::time_point start);

  // Records one fault at `now`; true when the guard gives up.
  bool Fault(Clock::time_point now);

  int Faults() const { return faults_; }
  double Rate() const { return rate_->Value(); }
  // The text of the give-up fault: count, current average and when exceeding started.
  std::string GiveUpText() const;

 private:
  double rateLimit_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<ewma::MovingAverage> rate_;
  int faults_ = 0;
  Clock::time_point lastFault_;
  bool below_ = true;
  bool within_ = true;
  std::optional<Clock::time_point> exceedingSince_;
};

// Runs `fn` until it returns normally, re-running it after each fault; returns the
// number of faults. Gives up by ending the process (exit code 2, text on standard error).
int Run(const std::function<void()>& fn, RunOptions opts);

// The options shared by every robust task of the process. Set once at start-up, before
// any robust task starts.
void SetOptions(RunOptions opts);
RunOptions Options();

// Date, time with nanoseconds (trailing zeros dropped), zone offset and zone name, as
// the give-up text shows the start of exceeding: "2024-05-01 12:00:03.25 +0200 CEST".
std::string FormatTime(Clock::time_point t);

}  // namespace qv::robustly

namespace qv {

// Starts a task running `fn` under the restart guard with the shared options. The
// caller owns the thread: keep it to join at shutdown, or detach it for a task that
// lives as long as the process.
[[nodiscard]] std::thread GoRobust(std::function<void()> fn);

}  // namespace qv
