#include "core/log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/strconv.h"

namespace qv::log {
namespace {

constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

class StderrOutput : public Output {
 public:
  Status Write(std::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(fmt::format("write stderr: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  bool IsStderr() const override { return true; }
};

// syslog(3) takes one message per call; the logger adds time, program name and pid.
class SyslogOutput : public Output {
 public:
  explicit SyslogOutput(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  Status Write(std::string_view line) override { return WriteAt(INFO, line); }
  Status WriteAt(int level, std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    ::syslog(SyslogPriority(level), "%.*s", static_cast<int>(line.size()), line.data());
    return {};
  }
  bool Timestamps() const override { return false; }

 private:
  std::string ident_;  // openlog keeps the pointer
};

class FileOutput : public Output {
 public:
  explicit FileOutput(std::unique_ptr<logfile::logFileWriter> w) : writer_(std::move(w)) {}
  Status Write(std::string_view line) override {
    if (auto n = writer_->Write(line); !n) return Err(n.error());
    return {};
  }
  void Reopen() override { writer_->Reopen(); }

 private:
  std::unique_ptr<logfile::logFileWriter> writer_;
};

// The level is read on every call without the lock; the lock guards level changes and
// serialises the output so every line is written whole.
struct State {
  std::atomic<int> level{INFO};
  std::atomic<bool> source{false};
  std::mutex mu;
  std::unique_ptr<Output> out = std::make_unique<StderrOutput>();
  // Lines the output refused since it last took one (a removed log directory, a full
  // disk), and why the first of them was refused.
  uint64_t lost = 0;
  std::string lostWhy;
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

std::string Decorate(int level, std::string_view text, const std::source_location& loc,
                     bool timestamps = true) {
  State& s = state();
  std::string line;
  if (timestamps) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (s.source.load(std::memory_order_relaxed)) {
    std::string_view file = loc.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(line), "{}:{}: ", file, loc.line());
  }
  if (GetLevel() < INFO) {
    fmt::format_to(std::back_inserter(line), "[{}] {}", LevelName(level), text);
  } else {
    fmt::format_to(std::back_inserter(line), "[{}] pid[{}] {}", LevelName(level), getpid(), text);
  }
  if (line.back() != '\n') line += '\n';
  return line;
}

// Writes one decorated line under the lock. A line the output refuses is lost, but not
// silently: the first loss of a run is told on standard error once, and the next line the
// output takes is preceded by a warning with the number of lines lost.
void writeLine(State& s, int level, std::string_view text, const std::source_location& loc) {
  if (s.lost != 0) {
    const std::string note = fmt::format("{} log lines were lost: {}", s.lost, s.lostWhy);
    if (s.out->WriteAt(WARN, Decorate(WARN, note, loc, s.out->Timestamps()))) {
      s.lost = 0;
      s.lostWhy.clear();
    }
  }
  if (s.lost == 0) {
    auto st = s.out->WriteAt(level, Decorate(level, text, loc, s.out->Timestamps()));
    if (st) return;
    s.lostWhy = st.error();
    if (!s.out->IsStderr())
      (void)StderrOutput().Write(Decorate(
          WARN,
          fmt::format("log output failed, lines are lost until it works again: {}", s.lostWhy),
          loc));
  }
  ++s.lost;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string quoted = strconv::Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string RateLimit::Verdict::Note() const {
  return suppressed == 0 ? std::string() : fmt::format(" ({} like it held back)", suppressed);
}

RateLimit::Verdict RateLimit::Allow(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!windowStart_ || now - *windowStart_ >= period_) {
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ >= lines_) {
    ++suppressed_;
    return {};
  }
  ++written_;
  return {true, std::exchange(suppressed_, 0)};
}

std::string_view LevelName(int level) {
  if (level < DISABLED || level > SOURCE) return "UNKNOWN";
  return kNames[level];
}

void SetLevel(int level) {
  State& s = state();
  std::lock_guard lock(s.mu);
  level = std::clamp(level, static_cast<int>(DISABLED), static_cast<int>(SOURCE));
  s.source.store(level == SOURCE, std::memory_order_relaxed);
  s.level.store(level == SOURCE ? DEBUG : level, std::memory_order_relaxed);
}

int GetLevel() {
  return state().level.load(std::memory_order_relaxed);
}

void Write(int level, std::string_view text, const std::source_location& loc) {
  if (!Enabled(level)) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  writeLine(s, level, text, loc);
  if (level == FATAL && !s.out->IsStderr()) (void)StderrOutput().Write(Decorate(level, text, loc));
}

void WriteToLogOutput(int level, std::string_view text, const std::source_location& loc) {
  if (!Enabled(level)) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.out->IsStderr()) writeLine(s, level, text, loc);
}

int SyslogPriority(int level) {
  switch (level) {
    case DISABLED:
    case FATAL:
      return LOG_CRIT;
    case ERROR:
      return LOG_ERR;
    case WARN:
      return LOG_WARNING;
    case INFO:
      return LOG_INFO;
    default:
      return LOG_DEBUG;
  }
}

void UseSyslog(const std::string& ident) {
  UseOutput(std::make_unique<SyslogOutput>(ident));
}

void Reopen() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.out->Reopen();
}

void Fatal(std::string_view text, const std::source_location& loc) {
  Write(FATAL, text, loc);
  // Output is unbuffered (direct writes), so nothing is left to flush; exit at once
  // rather than run static destructors under the feet of other threads.
  std::_Exit(1);
}

void UseOutput(std::unique_ptr<Output> out) {
  if (!out) out = std::make_unique<StderrOutput>();
  State& s = state();
  std::unique_ptr<Output> old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.out, std::move(out));
  }
}

Status UseLogfile(const std::string& path, const Options& opts) {
  auto w = logfile::New(path, opts);
  if (!w) return Err(w.error());
  UseOutput(std::make_unique<FileOutput>(std::move(*w)));
  return {};
}

void UseStderr() {
  UseOutput(nullptr);
}

}  // namespace qv::log
