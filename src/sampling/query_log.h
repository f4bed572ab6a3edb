// The optional CSV query log: one row per newly announced digest (time, query id in
// decimal, digest, full text), buffered and flushed once per second by its own task.
// Rows and flushes are serialised by the writer's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::sampling {

// Appends `field` to `row` with the usual CSV quoting: quoted (quotes doubled) when it
// holds a comma, a quote or a line break.
void AppendCsvField(std::string& row, std::string_view field);

class QueryLog {
 public:
  QueryLog() = default;
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Opens (creating with mode 0640) and appends. `bufferSize` below 1 means 4096; rows
  // reach the file when at least 4096 bytes (or the buffer size, when larger) are
  // buffered, and at every flush.
  Status Open(const std::string& path, int64_t bufferSize);
  bool IsOpen();
  std::size_t BufferCapacity() const { return capacity_; }

  // One row; the error (a failed write of the buffer) loses the row.
  Status Write(std::chrono::system_clock::time_point ts, uint64_t id, std::string_view digest,
               std::string_view text);
  // Writes the buffer out.
  Status Flush();
  // Flushes and closes; further rows are refused.
  void Close();

 private:
  Status writeOutLocked();

  std::mutex mu_;
  int fd_ = -1;
  std::size_t capacity_ = 4096;
  std::string buffer_;
  std::string row_;
};

// The date, time with up to nine fraction digits (trailing zeros dropped), zone offset and
// zone name of a row: "2024-05-01 12:00:03.25 +0200 CEST".
std::string QueryLogTime(std::chrono::system_clock::time_point t);

}  // namespace qv::sampling
