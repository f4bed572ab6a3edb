// The agent's own API traffic as per-second metrics: cumulative requests and bytes sent,
// bytes per endpoint group, and the growth since the previous second.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/checkin.h"
#include "api/client.h"
#include "core/chan.h"
#include "core/ticker.h"
#include "output/telemetry.h"

namespace qv::api {

// One tick's sample. `previous` holds the totals of the last tick and is updated.
Sample ApiTrafficSample(const ClientStats& now, ClientStats& previous, uint64_t host,
                        std::string_view agentName, Ts at);

// Runs until the tick queue is closed; reports OK on `state` (may be null) after each
// sample. `stats` reads the counters (the process-wide ones by default).
void GetApiTraffic(Chan<Sample>& out, uint64_t host, std::string_view agentName,
                   Chan<TickTime>& ticks, checkin::State* state,
                   const std::function<ClientStats()>& stats = [] { return GetStats(); });

}  // namespace qv::api
