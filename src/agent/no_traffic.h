// The watchdog's no-traffic report to the API.
#pragma once

#include <functional>
#include <memory>

#include "agent/options.h"
#include "api/client.h"

namespace qv::agent {

// The watchdog's report when nothing was captured for too long: unless dry-run, the event
// "No TCP Captured" goes to the API (waiting for the answer). Returns the event's id, empty
// when none went out.
std::function<std::string()> NoTrafficCallback(const Settings& s,
                                               std::shared_ptr<api::Client> client);

}  // namespace qv::agent
