/*
 * Keeps running averages without storing samples: NewMovingAverage picks the form, Add folds a
 * sample into one number and Value reads it.
 */
#include "core/ewma.h"

namespace qv::ewma {
namespace {
constexpr double kSimpleAge = 30;
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);
}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    // A value of 10 followed by a sample of 41 gives (41 * 2 + 10 * 29) / 31 = 12.
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    ++count_;
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + value * decay_;
  } else {
    value_ = value_ * (1 - decay_) + value * decay_;
  }
}

double VariableEWMA::Value() const {
  // Through the tenth sample value_ holds a sum, not an average.
  return count_ <= kWarmupSamples ? 0 : value_;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (1 + age));
}

}  // namespace qv::ewma
