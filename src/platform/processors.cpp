/*
 * Narrows the CPU affinity mask to its lowest n processors. The mask is set on the calling thread
 * and inherited by threads it creates afterwards, so the call belongs before other threads start.
 */
#include "platform/processors.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {

std::expected<void, std::string> LimitProcessors(int64_t n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (n < 1 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return {};
  if (n >= CPU_COUNT(&allowed)) return {};
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int64_t kept = 0;
  // With processors 2, 3, 6 and 7 allowed and n = 2, this keeps 2 and 3.
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace qv::platform
