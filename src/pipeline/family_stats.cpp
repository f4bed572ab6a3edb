/*
 * Accumulates errors per code, clears a family and writes it out as named metrics scaled for
 * capture subsampling. Events are summed into a family during the second; addSpecimens then writes
 * the sums under the family's prefix and resets it, so a family is written once per period. The
 * scaling helpers take their products in 128 bits before converting to double.
 */
#include "pipeline/family_stats.h"

#include <algorithm>

namespace qv::pipeline {

namespace {
// Nanoseconds × multiplier in microseconds, truncated towards zero. The product is taken
// in 128 bits: a large subsampling multiplier must not wrap a busy second's total time
// into a negative number.
double scaledMicros(int64_t nanos, uint64_t multiplier) {
  // Multiplying before dividing keeps fractions of a microsecond: 1500 ns × 4 gives 6, while
  // dividing first would give 4.
  const __int128 product = static_cast<__int128>(nanos) * static_cast<__int128>(multiplier);
  return static_cast<double>(product / 1000);
}
}  // namespace

double ScaledValue(uint64_t value, uint64_t multiplier) {
  using u128 = unsigned __int128;
  return static_cast<double>(static_cast<u128>(value) * static_cast<u128>(multiplier));
}

uint64_t SubsampleMultiplier(uint64_t exponent, bool scaling) {
  if (!scaling) return 1;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so this case is answered before the
  // shift. An exponent of 3 gives 8.
  if (exponent >= 64) return 0;
  return uint64_t{1} << exponent;
}

void familyStats::addError(std::string_view code) {
  ++TotalErrors;
  // A linear search keeps the codes in order of first appearance, which is also the order they are
  // written in.
  auto it = std::find_if(Errors.begin(), Errors.end(),
                         [&](const errorStat& es) { return es.code == code; });
  if (it != Errors.end()) {
    ++it->count;
  } else {
    Errors.push_back(errorStat{std::string(code), 1});
  }
}

void familyStats::Reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  Errors.clear();
  Quantiles.Reset();
}

void addSpecimens(Sample& s, std::string_view prefix, std::string_view kind, familyStats& f,
                  uint64_t multiplier) {
  // One buffer serves every name, so its storage is reused from metric to metric.
  std::string name;
  auto put = [&](std::initializer_list<std::string_view> parts, double value) {
    name.assign(prefix);
    for (std::string_view p : parts) name += p;
    s.Set(name, value, kTypeCount);
  };
  // Zero figures are left out of the sample rather than written as 0.
  auto putScaled = [&](std::string_view suffix, uint64_t value) {
    if (value != 0) put({suffix}, ScaledValue(value, multiplier));
  };

  // Timing metrics need at least one timed event. The total time is then written even when it is
  // 0, unlike the lock time.
  if (f.Count != 0) {
    put({".tput"}, ScaledValue(f.Count, multiplier));
    if (f.LockTime != 0) put({".lock_time_us"}, scaledMicros(f.LockTime, multiplier));
    put({".time_us"}, scaledMicros(f.Duration, multiplier));
    // The quantile describes single queries, so it is not scaled.
    if (double p99 = f.Quantiles.Query(0.99); p99 != 0) put({".p99_latency_us"}, p99 / 1000);
  }
  putScaled(".warnings.tput", f.Warnings);
  putScaled(".affected_rows.tput", f.AffectedRows);
  putScaled(".rows_examined.tput", f.ExaminedRows);
  putScaled(".rows_sent.tput", f.SentRows);
  putScaled(".no_index.tput", f.NoIndexFlag);
  putScaled(".no_good_index.tput", f.NoGoodIndexFlag);
  putScaled(".slow.tput", f.SlowFlag);
  if (f.TotalErrors != 0) {
    put({".errors.tput"}, ScaledValue(f.TotalErrors, multiplier));
    if (!kind.empty()) put({".errors.", kind, ".tput"}, ScaledValue(f.TotalErrors, multiplier));
  }
  // With kind "docdb" and multiplier 4, a code seen twice is written as 8 under two names, one
  // with the kind and one without.
  for (const errorStat& es : f.Errors) {
    const double v = ScaledValue(es.count, multiplier);
    put({".errors.", es.code, ".tput"}, v);
    if (!kind.empty()) put({".errors.", kind, ".", es.code, ".tput"}, v);
  }
  // Starts the next period from zero; a second call with no events in between would write nothing.
  f.Reset();
}

}  // namespace qv::pipeline
