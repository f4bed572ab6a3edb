// One metric family: what the queries of one kind (one query identifier, one database,
// one user, ...) added up to during the current second, and how it is written out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/telemetry.h"
#include "pipeline/quantile.h"

namespace qv::pipeline {

// The database kind inside by-kind error names.
inline constexpr std::string_view kDatabaseKind = "docdb";

// Quantile error bounds: tighter for the host totals, which see every query.
inline constexpr double kTotalsEpsilon = 0.001;
inline constexpr double kFamilyEpsilon = 0.01;

struct errorStat {
  std::string code;  // scrubbed error code
  uint32_t count = 0;
};

// What one event adds to every family it belongs to, read from the event once.
struct eventFigures {
  bool timed = false;     // has a duration and is not a cursor operation
  bool explain = false;   // the agent's own explain request: no errors, warnings or flags
  bool quantile = false;  // chosen for the latency quantile streams
  int64_t durationNs = 0;
  int64_t lockTimeNs = 0;
  uint64_t affectedRows = 0;
  uint64_t examinedRows = 0;
  uint64_t sentRows = 0;
  uint32_t warnings = 0;
  bool slow = false;
  bool badIndex = false;
  bool noIndex = false;
  std::string_view error;  // scrubbed; empty when none
};

struct familyStats {
  explicit familyStats(double epsilon = kFamilyEpsilon)
      : Quantiles(quantile::Stream::NewTargeted({0.99}, epsilon)) {}

  uint64_t Count = 0;  // timed events
  int64_t Duration = 0;
  int64_t LockTime = 0;
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;  // in order of first appearance within the second
  quantile::Stream Quantiles;

  // Inline: every event adds to several families, and the call cost as much as the sums.
  void Add(const eventFigures& e) {
    if (e.timed) {
      ++Count;
      Duration += e.durationNs;
      LockTime += e.lockTimeNs;
    }
    AffectedRows += e.affectedRows;
    ExaminedRows += e.examinedRows;
    SentRows += e.sentRows;
    if (!e.explain) {
      Warnings += e.warnings;
      SlowFlag += e.slow;
      NoGoodIndexFlag += e.badIndex;
      NoIndexFlag += e.noIndex;
      if (!e.error.empty()) addError(e.error);
    }
    if (e.quantile) Quantiles.Insert(static_cast<double>(e.durationNs));
  }
  // Zeroes everything; the error list keeps its storage.
  void Reset();

 private:
  void addError(std::string_view code);
};

// Writes the family's metrics under `prefix` into the sample and resets the family.
// Per-second figures are scaled by `multiplier` (the capture subsampling); by-kind error
// names are added when `kind` is not empty.
void addSpecimens(Sample& s, std::string_view prefix, std::string_view kind, familyStats& f,
                  uint64_t multiplier);

// 2 to the power `exponent` when scaling is on (0 from 2^64 up), else 1.
uint64_t SubsampleMultiplier(uint64_t exponent, bool scaling);

// `value` × `multiplier` as a metric value, without the wrap-around of 64-bit products.
double ScaledValue(uint64_t value, uint64_t multiplier);

}  // namespace qv::pipeline
