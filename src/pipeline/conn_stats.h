// Connection statistics: openings and closings seen by the connection sniffers, as
// running totals, with the number of connections they leave open.
#pragma once

#include <array>
#include <cstdint>

#include "core/chan.h"
#include "core/connection_state.h"
#include "core/ticker.h"
#include "output/telemetry.h"

namespace qv::pipeline {

using ConnectionEventChan = Chan<tcp::ConnectionState>;

// Capacity of the connection-event queue the sniffers write into.
inline constexpr std::size_t kConnectionEventQueueCapacity = 64;

class ConnCounters {
 public:
  // Counts one event; values outside the known states are ignored.
  void Add(tcp::ConnectionState ev);
  // Writes the running totals and the tracked count.
  void Write(Sample& s) const;
  uint64_t Count(tcp::ConnectionState ev) const;

 private:
  std::array<uint64_t, 10> counts_{};  // indexed by state; 0 unused
};

// Runs until the tick queue or the event queue is closed.
void SampleSnifferEvents(ConnectionEventChan& events, Chan<TickTime>& ticks, Chan<Sample>& out,
                         uint64_t hostID, bool dryRun);

}  // namespace qv::pipeline
