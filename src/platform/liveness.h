// The liveness checkpoint: whether query metrics are still flowing.
//
// The metrics task marks a checkpoint each time it sends a sample; other tasks ask
// whether the last mark is recent before reporting figures that only make sense while
// query metrics are produced. Measured on the monotonic clock, so a wall-clock step
// neither revives nor kills it.
#pragma once

#include <chrono>

namespace qv::dbstatus {

using Clock = std::chrono::steady_clock;

// How long a checkpoint keeps the process alive.
inline constexpr std::chrono::seconds kLivenessWindow{15};

void SetCheckPoint();
// True when less than kLivenessWindow has passed since the last checkpoint; false when
// there has been none.
bool IsAlive();

// The same against a given moment.
void SetCheckPointAt(Clock::time_point t);
bool IsAliveAt(Clock::time_point now);

}  // namespace qv::dbstatus
