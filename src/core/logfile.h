// Size-rotating log file writer.
//
// The writer appends to one file. Before each write it checks that the file is still
// at its path (someone may have removed or moved it: then it reopens the path) and,
// when the write would take the file past MaxSize, renames the file to a backup named
// by the path, a dot and the UTC minute "YYYYMMDD.HHMM" (plus ".N" for further backups
// within the same minute), keeping at most MaxBackups backups.
//
// The writer is not synchronised: the logger drives it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::logfile {

// Options of the file writer.
struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less disables rotation
  int MaxBackups = 0;          // 0 or less keeps every backup
  bool CaptureStderr = false;  // accepted and stored; no effect in this agent
  bool CaptureStdout = false;  // accepted and stored; no effect in this agent
};

// One backup: its time stamp "YYYYMMDD.HHMM", its ".N" suffix (0 when none) and the
// full file name.
struct backupInfo {
  std::string ts;
  int index = 0;
  std::string name;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class logFileWriter {
 public:
  logFileWriter(std::string path, const Options& opts, Clock now);
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Appends `bytes` after the reopen/rotation check; returns the number written or the
  // open/write error (the bytes are then lost).
  Result<size_t> Write(std::string_view bytes);

  // Closes the file; the next write opens the path again (a file that logrotate moved
  // away and replaced is left to it).
  void Reopen() { close(); }

  const std::string& FileName() const { return fileName; }
  const Options& Opts() const { return opts; }

 private:
  friend Result<std::unique_ptr<logFileWriter>> New(const std::string&, const Options&, Clock);

  Status checkFile(size_t n);
  Status open();
  void close();
  void rotate(std::chrono::system_clock::time_point t);

  std::string fileName;
  int file = -1;
  Options opts;
  std::optional<backupInfo> lastBackup;
  Clock now;
};

// Creates the writer and opens the file at once (created with permission 0640 when
// missing). `now` defaults to the system clock; tests pass their own.
Result<std::unique_ptr<logFileWriter>> New(const std::string& path, const Options& opts,
                                           Clock now = {});

// Backups of `path` found next to it, newest first (time stamp, then index, descending).
// Names whose part after the time stamp is not ".N" are not backups and are left out.
std::vector<backupInfo> ListBackups(const std::string& path);

// `t` in UTC as "YYYYMMDD.HHMM".
std::string TimeStamp(std::chrono::system_clock::time_point t);

}  // namespace qv::logfile
