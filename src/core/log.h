// Process-wide leveled logger.
//
// Every module logs through these functions. A line is the local date and time, then
// "[LEVEL] text" when the level is below INFO, or "[LEVEL] pid[N] text" otherwise.
// Formatting uses {fmt} syntax; the texts themselves are fixed by the callers.
#pragma once

#include <fmt/format.h>

#include "core/error.h"

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// Name of a level ("DISABLED" … "SOURCE"); out-of-range values give "UNKNOWN".
std::string_view LevelName(int level);

// Clamps to 0..7. SOURCE turns on file:line in the prefix and stores DEBUG as the level.
void SetLevel(int level);
int GetLevel();
inline bool Enabled(int level) { return level <= GetLevel(); }

// A format string that also remembers where the logging call is, for SOURCE level.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};
template <typename... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

// Writes one whole line at `level` if the current level is at least `level`.
void Write(int level, std::string_view text,
           const std::source_location& loc = std::source_location::current());
// Writes the FATAL line (when enabled) and ends the process with exit code 1.
[[noreturn]] void Fatal(std::string_view text,
                        const std::source_location& loc = std::source_location::current());

template <typename... Args>
void Writef(int level, Fmt<Args...> f, Args&&... args) {
  if (Enabled(level)) Write(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(INFO)) Write(INFO, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(WARN)) Write(WARN, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(DEBUG)) Write(DEBUG, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
[[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) {
  Fatal(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

// Options of the size-rotating log file.
struct Options {
  int64_t MaxSize = 0;   // bytes; 0 or less disables rotation
  int MaxBackups = 0;    // 0 or less keeps every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// Opens the rotating file writer at `path` and makes it the output. On failure the
// old output stays and the error is returned.
Status UseLogfile(const std::string& path, const Options& opts);

// Sends output back to standard error (tests use this to undo UseLogfile).
void UseStderr();

// Adapter handed to modules that take a logger value.
struct Logger {
  template <typename... Args>
  void Printf(Fmt<Args...> f, Args&&... args) const {
    log::Printf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(Fmt<Args...> f, Args&&... args) const {
    log::Warnf<Args...>(std::move(f), std::forward<Args>(args)...);
  }
  [[noreturn]] void Fatalln(std::string_view text) const { log::Fatal(text); }
};

}  // namespace qv::log
