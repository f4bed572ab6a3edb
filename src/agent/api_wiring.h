// What the capture side reports to the API: the client the run sequence uses while the
// start-up does not hand one over, and the watchdog's no-traffic report.
#pragma once

#include <functional>
#include <memory>

#include "agent/options.h"
#include "api/client.h"
#include "tcp/watchdog.h"

namespace qv::agent {

// A client from the API options (read-only under dry-run).
std::shared_ptr<api::Client> ApiClientFromOptions(const Settings& s);

// The watchdog's callback when nothing was captured for too long: unless dry-run, the
// event "No TCP Captured" goes to the API (waiting for the answer), then the capture's
// check-in state is set failing with the event's id (empty when sending failed).
std::function<void()> NoTrafficCallback(const Settings& s, std::shared_ptr<api::Client> client,
                                        std::function<void(const std::string& eventId)> pcapError);

}  // namespace qv::agent
