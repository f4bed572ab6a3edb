/*
 * Appends queries as CSV rows to a file through a memory buffer. Write builds a row and writes the
 * buffer out when the row would not fit, while Flush and Close write out what remains. One mutex
 * guards the descriptor, the buffer and the reused row, and a negative fd_ means closed.
 */
#include "sampling/query_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/robust.h"

namespace qv::sampling {

void AppendCsvField(std::string& row, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    row += field;
    return;
  }
  // Quotes inside are doubled: a"b becomes "a""b".
  row += '"';
  for (char c : field) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

std::string QueryLogTime(std::chrono::system_clock::time_point t) {
  return robustly::FormatTime(t);
}

QueryLog::~QueryLog() {
  Close();
}

Status QueryLog::Open(const std::string& path, int64_t bufferSize) {
  std::lock_guard lock(mu_);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  fd_ = fd;
  const std::size_t b = bufferSize < 1 ? 4096 : static_cast<std::size_t>(bufferSize);
  // The capacity is never below 4096: a request for 100 gives 4096, one for 10000 stays.
  capacity_ = std::max<std::size_t>(b, 4096);
  buffer_.reserve(capacity_);
  return {};
}

bool QueryLog::IsOpen() {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

// The caller must hold mu_ and have an open descriptor. A short write continues from where it
// stopped; on failure only the unwritten rest stays buffered.
Status QueryLog::writeOutLocked() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before erase, so that no later call can change errno first.
      const std::string why = std::strerror(errno);
      buffer_.erase(0, done);
      return Err(why);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status QueryLog::Write(std::chrono::system_clock::time_point ts, uint64_t id,
                       std::string_view digest, std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Err("query log closed");
  row_.clear();
  AppendCsvField(row_, QueryLogTime(ts));
  row_ += ',';
  fmt::format_to(std::back_inserter(row_), "{}", id);
  row_ += ',';
  AppendCsvField(row_, digest);
  row_ += ',';
  AppendCsvField(row_, text);
  row_ += '\n';
  // With a capacity of 4096, 4000 bytes buffered and a row of 200, the 4000 go out first. A row
  // larger than the capacity is buffered whole and written at once below.
  if (buffer_.size() + row_.size() > capacity_ && !buffer_.empty()) {
    if (auto st = writeOutLocked(); !st) {
      // A failing file would otherwise keep its backlog for ever.
      buffer_.clear();
      return st;
    }
  }
  buffer_ += row_;
  if (buffer_.size() >= capacity_) return writeOutLocked();
  return {};
}

Status QueryLog::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || buffer_.empty()) return {};
  return writeOutLocked();
}

void QueryLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (!buffer_.empty()) (void)writeOutLocked();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace qv::sampling
