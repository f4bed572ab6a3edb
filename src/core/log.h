// Process-wide leveled logger.
//
// Every module logs through these functions. A line is the local date and time, then
// "[LEVEL] text" when the current level is below INFO, or "[LEVEL] pid[N] text"
// otherwise; at level SOURCE the file name and line of the logging call come between
// the time and the level. Each line is written whole, so lines from different threads
// never interleave. Formatting uses {fmt} syntax; the texts themselves are fixed by the
// callers.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/logfile.h"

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

// Clamps to 0..7. SOURCE turns on file:line in the prefix and stores DEBUG as the level;
// any other value turns file:line off.
void SetLevel(int level);
int GetLevel();
inline bool Enabled(int level) {
  return level <= GetLevel();
}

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

// The first value of a print-like or line call. Converting to it records the caller's
// location; the value itself is only formatted when the line is written.
struct Value {
  template <typename T>
  Value(const T& v, std::source_location l = std::source_location::current())
      : ptr(&v), append(&AppendAs<T>), loc(l) {}
  const void* ptr;
  void (*append)(std::string&, const void*);
  std::source_location loc;

 private:
  template <typename T>
  static void AppendAs(std::string& out, const void* v) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
  }
};

// A level argument that records the caller's location (for Writeln).
struct LevelAt {
  LevelAt(int l, std::source_location at = std::source_location::current()) : level(l), loc(at) {}
  int level;
  std::source_location loc;
};

// Writes one whole line at `level` if the current level is at least `level`.
void Write(int level, std::string_view text,
           const std::source_location& loc = std::source_location::current());
// Writes a line only when the output is not standard error: for a stop reason that is
// already on standard error and must reach the log as well.
void WriteToLogOutput(int level, std::string_view text,
                      const std::source_location& loc = std::source_location::current());
// Writes the FATAL line (when enabled) and ends the process with exit code 1. A FATAL
// line goes to standard error as well when the output is elsewhere, so the reason for
// stopping reaches both the log and whoever started the agent.
[[noreturn]] void Fatal(std::string_view text,
                        const std::source_location& loc = std::source_location::current());

namespace detail {
// Values joined by blanks, as the print-like and line forms write them.
template <typename... Rest>
std::string Join(const Value& first, const Rest&... rest) {
  std::string out;
  first.append(out, first.ptr);
  ((out += ' ', fmt::format_to(std::back_inserter(out), "{}", rest)), ...);
  return out;
}

// Formats and writes a line that is enabled; out of line, so that a call whose level is
// off (debug lines on the per-message path) costs only the level check where it stands.
template <typename... Args>
[[gnu::noinline]] void WriteFormatted(int level, const Fmt<Args...>& f, Args&&... args) {
  Write(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
}  // namespace detail

template <typename... Args>
[[gnu::always_inline]] inline void Writef(int level, Fmt<Args...> f, Args&&... args) {
  if (Enabled(level)) detail::WriteFormatted<Args...>(level, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Printf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(INFO)) detail::WriteFormatted<Args...>(INFO, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Warnf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(WARN)) detail::WriteFormatted<Args...>(WARN, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Debugf(Fmt<Args...> f, Args&&... args) {
  if (Enabled(DEBUG)) detail::WriteFormatted<Args...>(DEBUG, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) {
  Fatal(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

// Print-like form: the values joined by blanks.
template <typename... Rest>
void Warn(Value first, const Rest&... rest) {
  if (Enabled(WARN)) Write(WARN, detail::Join(first, rest...), first.loc);
}

// Line forms: the values joined by blanks, newline appended.
template <typename... Rest>
void Writeln(LevelAt level, Value first, const Rest&... rest) {
  if (Enabled(level.level)) Write(level.level, detail::Join(first, rest...) + '\n', level.loc);
}
template <typename... Rest>
void Println(Value first, const Rest&... rest) {
  if (Enabled(INFO)) Write(INFO, detail::Join(first, rest...) + '\n', first.loc);
}
template <typename... Rest>
void Warnln(Value first, const Rest&... rest) {
  if (Enabled(WARN)) Write(WARN, detail::Join(first, rest...) + '\n', first.loc);
}
template <typename... Rest>
void Debugln(Value first, const Rest&... rest) {
  if (Enabled(DEBUG)) Write(DEBUG, detail::Join(first, rest...) + '\n', first.loc);
}
template <typename... Rest>
[[noreturn]] void Fatalln(Value first, const Rest&... rest) {
  std::string text;
  if (Enabled(FATAL)) text = detail::Join(first, rest...) + '\n';
  Fatal(text, first.loc);
}

// Text from outside the process (a peer's names and values) as it may stand in a line:
// control characters, backslashes, quotes and invalid UTF-8 bytes written as escapes (as
// %q writes them, without the quotes), so that it cannot end the line or forge another.
std::string Escape(std::string_view text);

// Bounds the lines one call site writes for things that outside input can repeat at will
// (one line per record a peer sends): at most `Lines` per `Period`; Allow says whether
// the next one may be written and, when some were held back, how many (the caller adds
// that to the line it writes). Safe to share between threads.
class RateLimit {
 public:
  explicit RateLimit(int lines = 10, std::chrono::seconds period = std::chrono::seconds(60))
      : lines_(lines), period_(period) {}
  struct Verdict {
    bool write = false;
    uint64_t suppressed = 0;  // lines held back since the last one written
    // " (N like it held back)" when some were, for the end of the line written.
    std::string Note() const;
  };
  Verdict Allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mu_;
  int lines_;
  std::chrono::seconds period_;
  std::optional<std::chrono::steady_clock::time_point> windowStart_;
  int written_ = 0;
  uint64_t suppressed_ = 0;
};

// Where finished lines go. Write receives one whole line (newline included) and is
// called under the logging lock, one line at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view line) = 0;
  // The line's level, for outputs that file lines by priority; the default ignores it.
  virtual Status WriteAt(int level, std::string_view line) {
    (void)level;
    return Write(line);
  }
  // Whether lines start with the date and time (a system logger stamps them itself).
  virtual bool Timestamps() const { return true; }
  // Reopens a file output (after log rotation); others ignore it.
  virtual void Reopen() {}
  virtual bool IsStderr() const { return false; }
};

// Options of the size-rotating log file.
using Options = logfile::Options;

// Opens the rotating file writer at `path` and makes it the output. On failure the
// old output stays and the error is returned.
Status UseLogfile(const std::string& path, const Options& opts);

// Sends output back to standard error (tests use this to undo UseLogfile).
void UseStderr();

// Sends output to the system logger (syslog(3), so journald on a systemd host) under
// `ident`, each line with the priority of its level: FATAL crit, ERROR err, WARN warning,
// INFO info, VERBOSE and DEBUG debug.
void UseSyslog(const std::string& ident);
// The syslog(3) priority of a level.
int SyslogPriority(int level);

// Reopens the log file (SIGHUP after log rotation); other outputs ignore it.
void Reopen();

// Makes `out` the output (a null pointer means standard error); tests use it to see
// the lines.
void UseOutput(std::unique_ptr<Output> out);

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
  [[noreturn]] void Fatalln(std::string_view text, const std::source_location& loc =
                                                       std::source_location::current()) const {
    log::Fatal(std::string(text) + '\n', loc);
  }
};

}  // namespace qv::log
