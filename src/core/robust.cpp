/*
 * Re-runs a function after each escaped exception and ends the process once faults stay too
 * frequent. Run turns the exception into text and feeds its time to its own RestartGuard; when the
 * guard gives up, GiveUp reports to the log and standard error and exits. GoRobust copies the
 * shared options in the calling thread, so a later SetOptions does not reach tasks already
 * started.
 */
#include "core/robust.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>

#include "core/fatal.h"
#include "core/log.h"

namespace qv::robustly {
namespace {

std::mutex optionsMu;
// Callers hold optionsMu. The object is never freed, so no static destructor takes it from a
// thread still running at exit.
RunOptions& sharedOptions() {
  static RunOptions* opts = new RunOptions;
  return *opts;
}

void WriteStderr(std::string_view text) {
  // One write may take only part of the text; an error or zero return drops the rest.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Nothing may catch the give-up: the process ends with the text and the last fault.
[[noreturn]] void GiveUp(const std::string& text, const FaultInfo& last) {
  // The reason goes to the log file or syslog too, where an operator looks first.
  log::WriteToLogOutput(log::FATAL, fmt::format("panic: {}; last fault: {}", text, last.value));
  WriteStderr(
      fmt::format("panic: {}\n\n[robustly] last fault: {}\n{}\n", text, last.value, last.stack));
  std::_Exit(kGiveUpExitCode);
}

}  // namespace

// The start time stands in for a previous fault: a first fault 0.5 s after it adds a rate of 2 per
// second.
RestartGuard::RestartGuard(double rateLimit, std::chrono::nanoseconds timeout,
                           Clock::time_point start)
    : rateLimit_(rateLimit == 0 ? 1 : rateLimit),
      timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::seconds(1)),
      rate_(ewma::NewMovingAverage(std::chrono::duration<double>(timeout_).count())),
      lastFault_(start) {}

bool RestartGuard::Fault(Clock::time_point now) {
  ++faults_;
  double sinceLast = std::chrono::duration<double>(now - lastFault_).count();
  // Faults at the same instant, or a clock set back, give no usable rate; they are counted but
  // leave the average alone.
  if (sinceLast > 0) {
    rate_->Add(1 / sinceLast);
    if (rate_->Value() > rateLimit_) {
      // Only the crossing sets the start. With a 1 s timeout and a crossing at 10.0, a fault at
      // 10.9 is still tolerated and one at 11.0 gives up, unless the average fell back to the
      // limit in between.
      if (below_) exceedingSince_ = now;
      within_ = now < *exceedingSince_ + timeout_;
      below_ = false;
    } else {
      below_ = true;
    }
  }
  lastFault_ = now;
  return !below_ && !within_;
}

std::string RestartGuard::GiveUpText() const {
  return fmt::format("giving up after {} errors at {:.2f}/sec since {}", faults_, Rate(),
                     exceedingSince_ ? FormatTime(*exceedingSince_) : std::string("(never)"));
}

int Run(const std::function<void()>& fn, RunOptions opts) {
  if (!opts.Now) opts.Now = [] { return Clock::now(); };
  if (!opts.Printer) opts.Printer = [](const std::string& text) { log::Println(text); };
  RestartGuard guard(opts.RateLimit, opts.Timeout, opts.Now());
  for (;;) {
    std::exception_ptr fault;
    try {
      fn();
      return guard.Faults();
    } catch (...) {
      fault = std::current_exception();
    }
    FaultInfo info = DescribeFault(fault);
    // Asked before printing and sleeping, so giving up waits for no retry delay.
    if (guard.Fault(opts.Now())) GiveUp(guard.GiveUpText(), info);
    if (opts.PrintStack) opts.Printer(fmt::format("[robustly] {}\n{}", info.value, info.stack));
    if (opts.RetryDelay > std::chrono::nanoseconds::zero())
      std::this_thread::sleep_for(opts.RetryDelay);
  }
}

void SetOptions(RunOptions opts) {
  std::lock_guard lock(optionsMu);
  sharedOptions() = std::move(opts);
}

RunOptions Options() {
  std::lock_guard lock(optionsMu);
  return sharedOptions();
}

std::string FormatTime(Clock::time_point t) {
  // Rounding down keeps the fraction non-negative even for times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  char zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string fraction;
  if (nanos > 0) {
    // 250000000 ns becomes ".250000000", then ".25"; being above zero, it has a digit that stops
    // the trimming.
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", date, fraction, zone);
}

}  // namespace qv::robustly

namespace qv {

std::thread GoRobust(std::function<void()> fn) {
  return std::thread(
      [fn = std::move(fn), opts = robustly::Options()] { (void)robustly::Run(fn, opts); });
}

}  // namespace qv
