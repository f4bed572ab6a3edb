// The two API operations the sampling side calls, as plain functions so that the
// senders can be driven without a network (tests, benchmarks) and share one client in
// the agent.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/error.h"

namespace qv::sampling {

struct ApiSinks {
  // PUT /queries: digest announcements and query tags.
  std::function<qv::Result<api::Response>(const std::vector<api::Query>&)> BulkCreate;
  // POST /events.
  std::function<qv::Result<api::Response>(api::Event)> CreateEvent;
};

// Both operations through `client`; empty functions when there is no client.
ApiSinks ClientSinks(std::shared_ptr<api::Client> client);

}  // namespace qv::sampling
