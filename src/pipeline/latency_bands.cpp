/*
 * Counts query latencies in bands with fixed upper bounds and writes one metric per band. Building
 * the histogram fixes the band order and derives each metric name from two neighbouring labels.
 * After that, adding only touches the counts, and writing pairs each band with its name by index.
 * Writing does not clear the counts; the caller resets them.
 */
#include "pipeline/latency_bands.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qv::pipeline {

namespace {
constexpr std::string_view kBandPrefix = "host.totals.queries.latency.band_";

// Padding "100us" to width 9 gives "0000100us"; a label already long enough is returned as it is.
std::string leftPad(const std::string& label, std::size_t width) {
  if (label.size() >= width) return label;
  return std::string(width - label.size(), '0') + label;
}
}  // namespace

histogram histogram::newHistogram(std::size_t minPadding, std::string minUnitStr,
                                  std::string maxUnitStr, std::vector<band> bands) {
  histogram h;
  std::size_t width = minPadding;
  for (const band& b : bands) width = std::max(width, b.unitStr.size());
  h.padding_ = std::string(width, '0');
  // Added after the width is measured, so the open band's label does not widen the others. It must
  // also come before the label is moved away below.
  bands.push_back(band{0, std::numeric_limits<double>::infinity(), maxUnitStr});
  h.minUnitStr_ = std::move(minUnitStr);
  h.maxUnitStr_ = std::move(maxUnitStr);
  h.bands_ = std::move(bands);

  // Each band's lower label is the upper label of the band before it. With the latency bands, the
  // first name ends in "band_0000000us_0000100us.count".
  std::string lower = leftPad(h.minUnitStr_, width);
  for (std::size_t i = 0; i < h.bands_.size(); ++i) {
    const bool last = i + 1 == h.bands_.size();
    // The open band's label stays unpadded, so the last name ends in "band_1000000us_inf.count".
    std::string upper = last ? h.bands_[i].unitStr : leftPad(h.bands_[i].unitStr, width);
    std::string name(kBandPrefix);
    name += lower;
    name += '_';
    name += upper;
    name += ".count";
    h.names_.push_back(std::move(name));
    lower = std::move(upper);
  }
  return h;
}

void histogram::Add(double seconds) {
  for (band& b : bands_) {
    // The first match wins, so this relies on increasing bounds: 0.0005 s falls in the "500us"
    // band, 0.0006 s in "1000us" and 3 s in the open one.
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(Sample& s) const {
  // Empty bands are written as 0, so every sample has the same set of names.
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    s.Set(names_[i], static_cast<double>(bands_[i].count), kTypeCount);
  }
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

histogram NewLatencyHistogram() {
  return histogram::newHistogram(9, "0us", "inf",
                                 {
                                     {0, 0.0001, "100us"},
                                     {0, 0.0005, "500us"},
                                     {0, 0.001, "1000us"},
                                     {0, 0.005, "5000us"},
                                     {0, 0.01, "10000us"},
                                     {0, 0.02, "20000us"},
                                     {0, 0.04, "40000us"},
                                     {0, 0.08, "80000us"},
                                     {0, 0.16, "160000us"},
                                     {0, 0.32, "320000us"},
                                     {0, 0.64, "640000us"},
                                     {0, 1.0, "1000000us"},
                                 });
}

}  // namespace qv::pipeline
