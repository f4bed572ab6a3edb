// The rate detector: watches how many new things (digests, tag pairs) appear per second,
// averaged over 90-second buckets, and reports a high rate once three consecutive buckets
// averaged at or above the threshold without falling off.
#pragma once

#include <cstdint>

namespace qv::sampling {

// The wall clock in whole seconds since 1970.
int64_t WallSeconds();

class RateDetector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  // `now` is the start time in seconds since 1970.
  RateDetector(double threshold, int64_t now);

  // Adds `amount` at time `t` (seconds since 1970).
  void Inc(int64_t t, double amount);
  // Three or more finished buckets in a row at or above the threshold, and the average
  // is not falling by more than 0.5 per second.
  bool High() const;
  // Whether enough time has passed since the start to trust the figures.
  bool Primed(int64_t now) const;
  // The previous bucket's average; held just under the threshold while that is reached
  // but the high condition does not hold yet.
  double ReportedRate() const;

  double Threshold() const { return threshold_; }
  double PreviousAvgRate() const { return previousAvgRate_; }
  double Decay() const { return decay_; }
  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }

 private:
  double threshold_;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

}  // namespace qv::sampling
