// Self-profiling: with the profiling option ("type/interval", for example cpu/30s) the agent
// records a profile of itself every interval and uploads it to the API.
//
// The profilers are gperftools', loaded only when asked for, so an agent without the
// option carries none of them:
// - "cpu": the CPU profiler (libprofiler, opened with dlopen), one profile per interval,
//   in the pprof format.
// - "heap": the heap profiler of tcmalloc, a snapshot of the live heap per interval in the
//   pprof heap format. tcmalloc must be the process's allocator from the start (the agent
//   started with LD_PRELOAD of libtcmalloc); the agent never swaps its allocator itself.
// - "tasks": the dump of all tasks: one line per thread of the process (id, name, state,
//   CPU time, where the kernel has it waiting), as text. Thread stacks are not available
//   to a process about itself without a debugger.
// - "block", "mutex", "threadcreate": there is no such profiler for C++ threads; the
//   option is refused at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::platform {

struct ProfileRequest {
  std::string type;
  std::chrono::nanoseconds interval{};
};

// Checks the option's form: exactly one "/", a duration after it and a known type word.
Result<ProfileRequest> ParseProfileOption(std::string_view option);

// Whether the parsed request can be served by this process (the start-up check).
Status CheckProfileAvailable(const ProfileRequest& request, std::string_view option);

// Uploads one profile's bytes under the profile type's name.
using ProfileUploader = std::function<Status(const std::string& type, const std::string& bytes)>;

// Records and uploads profiles until an error, which it returns. `keepGoing` (may be
// empty) is asked before every interval; returning false ends the loop without error.
Status Profile(const ProfileUploader& upload, std::string_view option,
               const std::function<bool()>& keepGoing = {});

// The thread list of this process, as the "tasks" profile shows it.
std::string TaskDump();

}  // namespace qv::platform
