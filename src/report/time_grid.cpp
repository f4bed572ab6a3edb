/*
 * Keeps events in buckets of equal width: Index finds the bucket, Put adds to it, and Fold halves
 * a series after the grid has widened.
 */
#include "report/time_grid.h"

#include <algorithm>

namespace qv::report {

void TimeBucket::Add(std::chrono::nanoseconds duration, bool error) {
  ++Count;
  if (error) ++Errors;
  Total += duration;
  Max = std::max(Max, duration);
}

void TimeBucket::Merge(const TimeBucket& other) {
  Count += other.Count;
  Errors += other.Errors;
  Total += other.Total;
  Max = std::max(Max, other.Max);
}

std::size_t TimeGrid::Index(std::chrono::system_clock::time_point t) {
  if (!started_) {
    started_ = true;
    origin_ = t;
  }
  if (t <= origin_) return 0;
  // The division rounds down: at a width of 4 ms, an event 9 ms after the origin lands in bucket
  // 2.
  return static_cast<std::size_t>((t - origin_) / width_);
}

void TimeGrid::Fold(TimeSeries& series) {
  // Rounds up so that an unpaired last bucket is kept: 5 buckets become 3. Working in place is
  // possible because slot i is written only after 2 * i has been read.
  const std::size_t n = (series.size() + 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    TimeBucket b = series[2 * i];
    if (2 * i + 1 < series.size()) b.Merge(series[2 * i + 1]);
    series[i] = b;
  }
  series.resize(n);
}

void TimeGrid::Put(TimeSeries& series, std::size_t index, std::chrono::nanoseconds duration,
                   bool error) {
  if (series.size() <= index) series.resize(index + 1);
  series[index].Add(duration, error);
}

}  // namespace qv::report
