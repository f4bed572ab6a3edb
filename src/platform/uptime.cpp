#include "platform/uptime.h"

namespace qv::uptime {

namespace {
// Set while the process starts (static initialisation of this library's users).
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

uint64_t SecondsAfter(std::chrono::nanoseconds sinceStart) {
  const auto ticks = std::chrono::duration_cast<std::chrono::seconds>(sinceStart).count();
  return ticks > 1 ? static_cast<uint64_t>(ticks - 1) : 0;
}

uint64_t Seconds() {
  return SecondsAfter(std::chrono::steady_clock::now() - kProcessStart);
}

}  // namespace qv::uptime
