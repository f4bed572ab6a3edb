// Ending the process on purpose: fatal lines with a chosen exit code, and the
// last-resort handler for a fault (an exception) that escapes the main task.
//
// Every path here ends the process with std::_Exit: other tasks are still running, so
// static destructors must not run under their feet. Because the fatal line goes through
// the process-wide logger, which may itself be stuck (a full pipe, a hung disk), each
// path first starts a safety net that ends the process with the same code after a
// grace period whatever the logger does.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace qv {

// Grace period of the safety net behind every fatal end.
inline constexpr std::chrono::milliseconds kFatalSafetyNet{5000};
// Exit code when a fault reaches the main task.
inline constexpr int kPanicExitCode = 125;

// A fault as it can be printed: the fault value (the exception's message) and where it
// came from: the exception's dynamic type and, when the throw was recorded on the task
// that describes it, the stack trace of the throw.
struct FaultInfo {
  std::string value;
  std::string stack;
};
FaultInfo DescribeFault(std::exception_ptr fault);

// Starts the safety net, writes `message` as a FATAL line (nothing when logging is
// DISABLED) and ends the process with `code`. Fatalln and Fatalf are the usual entries;
// this form lets the grace period be chosen.
[[noreturn]] void FatalExit(int code, std::string_view message,
                            const std::source_location& loc = std::source_location::current(),
                            std::chrono::milliseconds safetyNet = kFatalSafetyNet);

// The values joined by blanks, with a line end, as a fatal line; exits with `code`.
template <typename... Rest>
[[noreturn]] void Fatalln(int code, log::Value first, const Rest&... rest) {
  FatalExit(code, log::detail::Join(first, rest...) + '\n', first.loc);
}

// The formatted text as a fatal line; exits with `code`.
template <typename... Args>
[[noreturn]] void Fatalf(int code, log::Fmt<Args...> f, Args&&... args) {
  FatalExit(code, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

// Ends the process for a fault that escaped the main task: the fatal line "PANIC:"
// with the fault and its origin, exit code 125.
[[noreturn]] void PanicExit(std::exception_ptr fault,
                            std::chrono::milliseconds safetyNet = kFatalSafetyNet);

// Hardware faults (null access, bad address, illegal instruction, arithmetic fault) and
// aborts in any task end the process with kPanicExitCode after writing the signal, the
// faulting address and the faulting task's stack trace to standard error and, once
// SetFaultLogPath named it, to the log file. The handler only uses async-signal-safe
// calls. Install once, early in the entry.
void InstallFaultSignalHandlers();
// The log file the fault handler also writes to (empty: standard error only).
void SetFaultLogPath(std::string_view path);

// Runs the entry function `body` with the last-resort handler armed: a fault escaping
// it ends the process through PanicExit. Without a fault it returns what `body` returns.
template <typename F>
auto CatchPanic(F&& body) -> decltype(std::forward<F>(body)()) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    PanicExit(std::current_exception());
  }
}

}  // namespace qv
