// Worker 3 of the run sequence: self-profiling, uploaded with the API's profile call.
#pragma once

#include <memory>
#include <thread>

#include "agent/options.h"
#include "api/client.h"
#include "platform/profiler.h"

namespace qv::agent {

// Uploads each profile with SendProfile of the Agents service under the agent's name.
platform::ProfileUploader ProfileUploaderFor(std::shared_ptr<api::Client> client, uint64_t hostId);

// The start-up check of the profiling option: a malformed option or a type this process
// cannot profile is a warning naming the option and its source, and the option is
// cleared: the agent runs without profiling.
void CheckProfilingOption(Settings& s, const config::Config& cfg);

// Starts the profiler task when the option is set; the task logs the profiler's result at
// information level when it returns.
std::thread StartProfiler(const Settings& s, std::shared_ptr<api::Client> client);

}  // namespace qv::agent
