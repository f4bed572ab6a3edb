// The latency histogram over all timed queries: counts per latency band, emitted each
// second as one count per band and then restarted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/telemetry.h"

namespace qv::pipeline {

struct band {
  uint64_t count = 0;
  double max = 0;  // upper bound in seconds, inclusive
  std::string unitStr;
};

class histogram {
 public:
  // Bands in increasing order of `max`; an open top band labelled `maxUnitStr` is added.
  // Labels are left-padded with '0' to the larger of `minPadding` and the longest band
  // label, so the emitted names sort in band order.
  static histogram newHistogram(std::size_t minPadding, std::string minUnitStr,
                                std::string maxUnitStr, std::vector<band> bands);

  // Counts a latency in seconds in the first band whose bound is at least `seconds`.
  void Add(double seconds);
  // Writes every band's count into the sample (type 'c').
  void AddSpecimen(Sample& s) const;
  void Reset();

  const std::vector<band>& Bands() const { return bands_; }

 private:
  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<band> bands_;
  std::vector<std::string> names_;  // the metric name of every band, built once
};

// The task's histogram: twelve bands from 100 µs to 1 s, plus the open top band.
histogram NewLatencyHistogram();

}  // namespace qv::pipeline
