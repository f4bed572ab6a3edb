/*
 * Reads the supervisor's marker from the environment and keeps the first answer, so changing the
 * variable later has no effect.
 */
#include "platform/supervisor.h"

#include <cstdlib>

#include "core/log.h"

namespace qv::platform {

bool SupervisorMarked(const char* value) {
  return value != nullptr && *value != '\0';
}

bool IsSupervisorChild() {
  static const bool child = [] {
    bool marked = SupervisorMarked(std::getenv("__QV_SUPERVISOR"));
    log::Debugf("IsSupervisorChild {}", marked);
    return marked;
  }();
  return child;
}

}  // namespace qv::platform
