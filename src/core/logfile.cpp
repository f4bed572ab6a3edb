#include "core/logfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qv::logfile {
namespace {

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// glob(3) treats these as pattern characters; a log path containing them must still
// only match itself.
std::string EscapeGlob(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Parses "YYYYMMDD.HHMM[.N]"; nullopt when it is not a backup suffix.
std::optional<backupInfo> ParseSuffix(const std::string& rest) {
  static const RE2 kSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  if (!RE2::FullMatch(rest, kSuffix)) return std::nullopt;
  backupInfo b;
  b.ts = rest.substr(0, 13);
  if (rest.size() > 13) {
    const char* first = rest.data() + 14;
    const char* last = rest.data() + rest.size();
    auto [p, ec] = std::from_chars(first, last, b.index);
    if (ec != std::errc() || p != last) return std::nullopt;
  }
  return b;
}

}  // namespace

std::string TimeStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}.{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

std::vector<backupInfo> ListBackups(const std::string& path) {
  std::vector<backupInfo> out;
  std::string pattern = EscapeGlob(path) + ".????????.????*";
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    std::string_view base = path;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view found = g.gl_pathv[i];
      if (auto slash = found.rfind('/'); slash != std::string_view::npos) {
        found.remove_prefix(slash + 1);
      }
      if (!found.starts_with(base) || found.size() <= base.size() + 1) continue;
      std::string rest(found.substr(base.size() + 1));
      auto b = ParseSuffix(rest);
      if (!b) continue;
      b->name = path + "." + rest;
      out.push_back(std::move(*b));
    }
  }
  globfree(&g);
  std::ranges::sort(out, [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

logFileWriter::logFileWriter(std::string path, const Options& o, Clock clock)
    : fileName(std::move(path)), opts(o), now(std::move(clock)) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
}

logFileWriter::~logFileWriter() {
  close();
}

Result<std::unique_ptr<logFileWriter>> New(const std::string& path, const Options& opts,
                                           Clock now) {
  auto w = std::make_unique<logFileWriter>(path, opts, std::move(now));
  if (auto st = w->open(); !st) return Err(st.error());
  return w;
}

Status logFileWriter::open() {
  int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Err(ErrnoText("open", fileName, errno));
  file = fd;
  return {};
}

void logFileWriter::close() {
  if (file >= 0) ::close(file);
  file = -1;
}

Status logFileWriter::checkFile(size_t n) {
  if (file >= 0) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) {
      // Removed or moved away: the next line starts a new file at the path.
      if (errno == ENOENT || errno == ENOTDIR) close();
    } else if (opts.MaxSize > 0 && st.st_size > 0 &&
               static_cast<uint64_t>(st.st_size) + n > static_cast<uint64_t>(opts.MaxSize)) {
      // An empty file is never rotated: a single write larger than MaxSize would
      // otherwise turn into a stream of empty backups that prune the real ones.
      close();
      rotate(now());
    }
  }
  if (file < 0) return open();
  return {};
}

void logFileWriter::rotate(std::chrono::system_clock::time_point t) {
  std::optional<std::vector<backupInfo>> listed;
  if (opts.MaxBackups >= 1) {
    listed = ListBackups(fileName);
    // Keep the newest MaxBackups-1: with the backup made below that gives MaxBackups.
    for (size_t i = static_cast<size_t>(opts.MaxBackups) - 1; i < listed->size(); ++i) {
      ::unlink((*listed)[i].name.c_str());
    }
  }

  std::string ts = TimeStamp(t);
  if (!lastBackup) {
    if (!listed) listed = ListBackups(fileName);
    lastBackup = listed->empty() ? backupInfo{} : listed->front();
  }
  if (lastBackup->ts == ts) {
    ++lastBackup->index;
  } else {
    lastBackup = backupInfo{.ts = ts, .index = 0, .name = {}};
  }
  auto nameFor = [&](int index) {
    return index == 0 ? fmt::format("{}.{}", fileName, ts)
                      : fmt::format("{}.{}.{}", fileName, ts, index);
  };
  std::string name = nameFor(lastBackup->index);
  // Never rename over an existing backup (the clock may have gone back to a minute that
  // already has one): take the next free index instead.
  struct stat st {};
  while (::lstat(name.c_str(), &st) == 0) name = nameFor(++lastBackup->index);
  lastBackup->name = name;
  // A failed rename leaves the file in place; the next write simply continues it.
  ::rename(fileName.c_str(), name.c_str());
}

Result<size_t> logFileWriter::Write(std::string_view bytes) {
  if (auto st = checkFile(bytes.size()); !st) return Err(st.error());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoText("write", fileName, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace qv::logfile
