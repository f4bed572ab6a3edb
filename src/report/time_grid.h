// Time buckets of a report: one shared grid (origin and width) over the capture, and the
// per-bucket figures every series keeps on it.
//
// The grid starts fine and doubles its width whenever an event falls past its last
// bucket, folding every series two buckets into one; a series therefore never holds
// more than kMaxBuckets buckets, however long the capture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::report {

struct TimeBucket {
  std::uint64_t Count = 0;
  std::uint64_t Errors = 0;
  std::chrono::nanoseconds Total{0};
  std::chrono::nanoseconds Max{0};

  void Add(std::chrono::nanoseconds duration, bool error);
  void Merge(const TimeBucket& other);
};

using TimeSeries = std::vector<TimeBucket>;

class TimeGrid {
 public:
  static constexpr std::size_t kMaxBuckets = 240;
  static constexpr std::chrono::nanoseconds kFirstWidth = std::chrono::milliseconds(1);

  bool Started() const { return started_; }
  std::chrono::system_clock::time_point Origin() const { return origin_; }
  std::chrono::nanoseconds Width() const { return width_; }

  // The bucket of time t, fixing the origin at the first call. A time before the origin
  // (an operation of another connection that began a moment earlier) goes to bucket 0.
  // Returns kMaxBuckets or more when the grid must widen first.
  std::size_t Index(std::chrono::system_clock::time_point t);
  // Doubles the width; every series on the grid must then be folded with Fold.
  void Widen() { width_ *= 2; }
  static void Fold(TimeSeries& series);
  // Adds one event to `series` at bucket `index`, growing the series as needed.
  static void Put(TimeSeries& series, std::size_t index, std::chrono::nanoseconds duration,
                  bool error);

 private:
  bool started_ = false;
  std::chrono::system_clock::time_point origin_{};
  std::chrono::nanoseconds width_ = kFirstWidth;
};

}  // namespace qv::report
