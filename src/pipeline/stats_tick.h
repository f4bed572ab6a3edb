// What the per-second statistics tasks share: the sample of one tick and its delivery.
#pragma once

#include <cstdint>
#include <utility>

#include "core/chan.h"
#include "core/ticker.h"
#include "output/telemetry.h"

namespace qv::pipeline {

inline Sample NewTickSample(uint64_t hostID, TickTime t) {
  Sample s;
  s.Host = hostID;
  s.Timestamp = Ts::FromTime(t);
  return s;
}

// Sends the sample (waiting for room), except under dry-run where it is only built.
inline void DeliverSample(Chan<Sample>& out, Sample&& s, bool dryRun) {
  if (!dryRun) out.send(std::move(s));
}

}  // namespace qv::pipeline
