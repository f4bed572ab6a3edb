// Whether a supervisor started this process. A supervisor marks its child through the
// environment variable "__QV_SUPERVISOR"; a supervised agent skips the single-instance
// lock, since the supervisor already guarantees one child at a time.
#pragma once

namespace qv::platform {

// True when the marker variable is set to a non-empty value. Read once per process;
// the first call logs "IsSupervisorChild true|false" at debug level.
bool IsSupervisorChild();

// The rule on a variable's value (null when unset).
bool SupervisorMarked(const char* value);

}  // namespace qv::platform
