// Exponentially weighted moving averages of a stream of samples.
//
// The restart guard of robust tasks averages its fault rate with one of these. Two
// forms exist: the simple average has a fixed age of 30 samples and no warm-up; the
// variable average takes its decay as a parameter and reads 0 until it has seen more
// than ten samples, so a short burst at start-up does not count at all.
#pragma once

#include <memory>

namespace qv::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

// Fixed age of 30 samples (decay 2/31). The first non-zero sample replaces the value.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay d given at creation. The first ten samples are summed; the eleventh starts the
// average from their mean. Value reads 0 until then.
class VariableEWMA : public MovingAverage {
 public:
  static constexpr int kWarmupSamples = 10;
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  int count_ = 0;
};

// The average for an age of `age` samples: the simple form for exactly 30, else the
// variable form with decay 2 / (1 + age).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qv::ewma
