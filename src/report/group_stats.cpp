#include "report/group_stats.h"

#include <algorithm>
#include <cmath>

namespace qv::report {

namespace {
std::chrono::nanoseconds quantileAt(quantile::Stream& s, double q) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s.Query(q))));
}
}  // namespace

std::size_t HistogramBucket(std::chrono::nanoseconds duration) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  const auto* at = std::lower_bound(kHistogramBoundsUs.begin(), kHistogramBoundsUs.end(), us);
  return static_cast<std::size_t>(at - kHistogramBoundsUs.begin());
}

// The stream's answer may lie up to about epsilon times the count above the exact rank:
// with the agent's 1% a p99 of 2000 queries is their maximum. A report has few streams
// and reads them once, so it affords a tighter bound (the summary grows with 1/epsilon,
// still independent of the number of queries but for a logarithm).
constexpr double kQuantileEpsilon = 0.001;

GroupStats::GroupStats()
    : quantiles_(quantile::Stream::NewTargeted({0.5, 0.95, 0.99}, kQuantileEpsilon)) {}

void GroupStats::Add(std::chrono::nanoseconds duration, const std::string& error, bool slow,
                     std::size_t bucket) {
  ++count_;
  total_ += duration;
  max_ = std::max(max_, duration);
  if (slow) ++slow_;
  if (!error.empty()) {
    ++errors_;
    auto it = std::find_if(codes_.begin(), codes_.end(),
                           [&](const ErrorCount& c) { return c.Code == error; });
    if (it != codes_.end()) {
      ++it->Count;
    } else if (codes_.size() < kMaxErrorCodes) {
      codes_.push_back({error, 1});
    } else {
      ++otherErrors_;
    }
  }
  quantiles_.Insert(static_cast<double>(duration.count()));
  ++histogram_[HistogramBucket(duration)];
  TimeGrid::Put(series_, bucket, duration, !error.empty());
}

std::chrono::nanoseconds GroupStats::P99() {
  return quantileAt(quantiles_, 0.99);
}

Row GroupStats::ToRow(std::string key, std::uint64_t queries, std::chrono::nanoseconds time,
                      bool withSeries) {
  Row r;
  r.Key = std::move(key);
  r.Example = Example;
  r.Count = count_;
  r.CountShare = queries ? static_cast<double>(count_) / static_cast<double>(queries) : 0;
  r.Total = total_;
  r.TimeShare = time.count() > 0
                    ? static_cast<double>(total_.count()) / static_cast<double>(time.count())
                    : 0;
  r.Mean = count_ ? total_ / static_cast<std::int64_t>(count_) : std::chrono::nanoseconds(0);
  r.P50 = quantileAt(quantiles_, 0.5);
  r.P95 = quantileAt(quantiles_, 0.95);
  r.P99 = quantileAt(quantiles_, 0.99);
  // An estimate never lies above the slowest query seen.
  r.P50 = std::min(r.P50, max_);
  r.P95 = std::min(r.P95, max_);
  r.P99 = std::min(r.P99, max_);
  r.Max = max_;
  r.Errors = errors_;
  std::vector<ErrorCount> codes = codes_;
  if (otherErrors_) codes.push_back({"other", otherErrors_});
  std::stable_sort(codes.begin(), codes.end(),
                   [](const ErrorCount& a, const ErrorCount& b) { return a.Count > b.Count; });
  if (codes.size() > 3) codes.resize(3);
  r.TopErrors = std::move(codes);
  r.Slow = slow_;
  r.Latency = histogram_;
  if (withSeries) r.Series = series_;
  return r;
}

}  // namespace qv::report
