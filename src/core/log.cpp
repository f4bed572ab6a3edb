#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qv::log {
namespace {

std::atomic<int> g_level{INFO};
std::atomic<bool> g_source{false};
std::mutex g_mu;  // serialises level changes and whole-line writes

constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::string Decorate(int level, std::string_view text, const std::source_location& loc) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (g_source.load(std::memory_order_relaxed)) {
    std::string_view file = loc.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += fmt::format("{}:{}: ", file, loc.line());
  }
  if (GetLevel() < INFO) {
    line += fmt::format("[{}] {}", LevelName(level), text);
  } else {
    line += fmt::format("[{}] pid[{}] {}", LevelName(level), getpid(), text);
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level > SOURCE) return "UNKNOWN";
  return kNames[level];
}

void SetLevel(int level) {
  std::lock_guard lock(g_mu);
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  g_source.store(level == SOURCE, std::memory_order_relaxed);
  g_level.store(level == SOURCE ? DEBUG : level, std::memory_order_relaxed);
}

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

void Write(int level, std::string_view text, const std::source_location& loc) {
  if (!Enabled(level)) return;
  std::string line = Decorate(level, text, loc);
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Fatal(std::string_view text, const std::source_location& loc) {
  Write(FATAL, text, loc);
  std::fflush(stderr);
  std::_Exit(1);
}

Status UseLogfile(const std::string&, const Options&) { return Err("log files not available yet"); }

void UseStderr() {}

}  // namespace qv::log
