/*
 * Averages amounts over 90-second buckets aligned to multiples of 90. A bucket closes only when
 * Inc brings a time from another one, so High and ReportedRate stand still while Inc is not
 * called.
 */
#include "sampling/rate_detector.h"

#include <chrono>

namespace qv::sampling {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RateDetector::RateDetector(double threshold, int64_t now)
    : threshold_(threshold), startingTime_(now) {}

void RateDetector::Inc(int64_t t, double amount) {
  if (t / kBucketWidth != currentTime_ / kBucketWidth) {
    // Judges the bucket before the one now closing, so the streak lags one bucket behind
    // previousAvgRate_.
    iterationsOverThreshold_ = previousAvgRate_ >= threshold_ ? iterationsOverThreshold_ + 1 : 0;
    const double avg = numSeconds_ == 0 ? 0 : currentValue_ / numSeconds_;
    decay_ = avg - previousAvgRate_;
    previousAvgRate_ = avg;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += amount;
  // Only a step to a later second counts, so quiet seconds are left out: 30 in 10 busy seconds
  // averages 3.
  if (currentTime_ < t) numSeconds_ += 1;
  currentTime_ = t;
}

bool RateDetector::High() const {
  return iterationsOverThreshold_ >= 3 && decay_ > -0.5;
}

bool RateDetector::Primed(int64_t now) const {
  const int64_t b = (now - startingTime_) / kBucketWidth;
  return b >= 2 && (b >= 4 || iterationsOverThreshold_ == 0);
}

double RateDetector::ReportedRate() const {
  if (!High() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

}  // namespace qv::sampling
