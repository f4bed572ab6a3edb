// Process uptime in whole seconds.
//
// The count starts with the process: the first second only starts it, every further
// whole second adds one. Connection wrappers compare it with the value they saw last to
// refresh a deadline at most once per counted second, which costs one clock read rather
// than a clock read plus arithmetic on every socket call.
//
// The value is derived from the monotonic clock and the process start instead of being
// counted by a ticking task: it is the same number, needs no thread, and cannot fall
// behind when the machine is too busy to run a ticker on time.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::uptime {

// Counted seconds since the process started.
uint64_t Seconds();

// The count after `sinceStart` of running time.
uint64_t SecondsAfter(std::chrono::nanoseconds sinceStart);

}  // namespace qv::uptime
