// Streaming latency quantiles: targeted biased quantiles (Cormode, Korn, Muthukrishnan and
// Srivastava) behind a small unsorted buffer.
//
// Values first go into a buffer of up to 500 entries; only when it fills is it sorted,
// merged into the summary and the summary compressed, so a single insertion is an
// append. The summary keeps, for every retained value, the weight it stands for (Width)
// and the uncertainty of its rank (Delta); the error bound is tightest around the
// targeted quantiles. While nothing has been merged yet, a query answers exactly from
// the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qv::quantile {

// One summary entry: a value, the weight it stands for and the uncertainty of its rank.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

class Stream {
 public:
  static constexpr std::size_t kBufferCapacity = 500;
  static constexpr double kDefaultEpsilon = 0.01;
  // A stream targets one or a few quantiles; the targets live inline so that a stream,
  // of which the metrics task keeps one per family, costs no allocation of its own.
  static constexpr std::size_t kMaxTargets = 4;

  // A stream accurate around each quantile of `targets` (each in (0, 1)) with error
  // bound `epsilon`. More than kMaxTargets targets is a programming fault
  // (std::invalid_argument).
  static Stream NewTargeted(std::initializer_list<double> targets,
                            double epsilon = kDefaultEpsilon);

  // Adds one value (width 1, delta 0).
  void Insert(double value);
  // The value at quantile q; 0 when nothing was inserted since the last reset.
  double Query(double q);
  // Forgets every value; buffer storage beyond a small reserve is released, so a family
  // that once saw a burst does not hold on to it.
  void Reset();

  // Weight merged into the summary (not counting the buffer).
  double Merged() const { return n_; }
  std::size_t Buffered() const { return b_.size(); }
  const std::vector<Sample>& Summary() const { return l_; }

 private:
  Stream() = default;
  // The largest rank uncertainty the summary may allow at rank r.
  double invariant(double r) const;
  void maybeSort();
  void flush();
  void merge();
  void compress();

  std::array<double, kMaxTargets> targets_{};
  std::size_t ntargets_ = 0;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;
  std::vector<Sample> l_;  // the summary, ordered by value
  std::vector<Sample> b_;  // unsorted front buffer
  bool sorted_ = true;
};

}  // namespace qv::quantile
