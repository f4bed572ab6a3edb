// Login statistics: blocked, failed and other login attempts per second, from a
// process-wide queue that protocol decoders may write login events into.
#pragma once

#include <cstdint>
#include <memory>

#include "core/chan.h"
#include "core/ticker.h"
#include "output/telemetry.h"

namespace qv::pipeline {

using LoginEventChan = Chan<uint8_t>;

inline constexpr std::size_t kLoginEventQueueCapacity = 64;
// Login event values; anything else counts as "other".
inline constexpr uint8_t kLoginBlocked = 0;
inline constexpr uint8_t kLoginFailure = 1;

// The process-wide login-event queue, created on first use (and again after the
// statistics task let go of a closed one).
std::shared_ptr<LoginEventChan> LoginEventQueue();

struct LoginCounters {
  uint64_t Blocked = 0;
  uint64_t Failure = 0;
  uint64_t Other = 0;

  void Add(uint8_t ev);
  // Writes this second's counts and restarts them.
  void WriteAndReset(Sample& s);
};

// Runs until the tick queue closes or the login-event queue is closed; in the latter case
// it lets go of the process-wide queue and closes `done` (when given).
void SampleLoginFailureEvents(Chan<TickTime>& ticks, Chan<Sample>& out, uint64_t hostID,
                              bool dryRun, Signal* done);

}  // namespace qv::pipeline
