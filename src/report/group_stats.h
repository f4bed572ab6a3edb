// The running figures of one group of queries. Its size does not grow with the number of
// queries: durations go into a quantile stream (a bounded summary), a fixed histogram
// and a series on the report's time grid; error codes are counted for a few codes only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/quantile.h"
#include "report/report.h"
#include "report/time_grid.h"

namespace qv::report {

class GroupStats {
 public:
  // Distinct error codes counted by name; further codes count in OtherErrors.
  static constexpr std::size_t kMaxErrorCodes = 8;

  GroupStats();

  // One query: `error` is its error code (empty for none), `bucket` its place on the grid.
  void Add(std::chrono::nanoseconds duration, const std::string& error, bool slow,
           std::size_t bucket);
  // The row of this group; `queries` and `time` are the totals of every group, for the
  // shares; the time series only `withSeries`. Answering percentiles merges the stream's
  // buffer, hence not const.
  Row ToRow(std::string key, std::uint64_t queries, std::chrono::nanoseconds time, bool withSeries);

  std::uint64_t Count() const { return count_; }
  std::uint64_t Errors() const { return errors_; }
  std::chrono::nanoseconds Total() const { return total_; }
  // The 0.99 quantile, for sorting by it.
  std::chrono::nanoseconds P99();
  TimeSeries& Series() { return series_; }

  std::string Example;  // the digest text of a digest group

 private:
  std::uint64_t count_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t slow_ = 0;
  std::uint64_t otherErrors_ = 0;
  std::chrono::nanoseconds total_{0};
  std::chrono::nanoseconds max_{0};
  std::vector<ErrorCount> codes_;
  quantile::Stream quantiles_;
  Histogram histogram_{};
  TimeSeries series_;
};

// The histogram bucket of a duration.
std::size_t HistogramBucket(std::chrono::nanoseconds duration);

}  // namespace qv::report
