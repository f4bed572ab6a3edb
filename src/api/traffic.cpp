/*
 * Turns the API client's counters into one sample per tick and sends it to a channel.
 * GetApiTraffic owns the previous totals and lends them to ApiTrafficSample, which needs them to
 * work out growth.
 */
#include "api/traffic.h"

namespace qv::api {

Sample ApiTrafficSample(const ClientStats& now, ClientStats& previous, uint64_t host,
                        std::string_view agentName, Ts at) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agentName) + ".api.";
  Sample s;
  s.Host = host;
  s.Timestamp = at;
  s.Set(prefix + "total.req_count", static_cast<double>(now.Requests), kTypeTotal);
  s.Set(prefix + "total.bytes_sent", static_cast<double>(now.BytesSent), kTypeTotal);
  // Growth is reported only when the counter rose, which keeps the difference positive: 1000 then
  // 1500 gives 500, while an unchanged counter adds no metric.
  if (now.BytesSent > previous.BytesSent)
    s.Set("agents.all.api.total.bytes_sent", static_cast<double>(now.BytesSent - previous.BytesSent),
          kTypeCount);
  if (now.Requests > previous.Requests)
    s.Set("agents.all.api.total.req_count", static_cast<double>(now.Requests - previous.Requests),
          kTypeCount);
  for (const auto& [group, bytes] : now.BytesByGroup)
    s.Set(prefix + ScrubMetricNameComponent(group) + ".bytes_sent", static_cast<double>(bytes),
          kTypeTotal);
  previous.Requests = now.Requests;
  previous.BytesSent = now.BytesSent;
  return s;
}

void GetApiTraffic(Chan<Sample>& out, uint64_t host, std::string_view agentName,
                   Chan<TickTime>& ticks, checkin::State* state,
                   const std::function<ClientStats()>& stats) {
  ClientStats previous;
  // Ends when `ticks` yields nothing more or `out` refuses a sample; a refused sample is not
  // reported as OK.
  while (auto tick = ticks.recv()) {
    if (!out.send(ApiTrafficSample(stats(), previous, host, agentName, Ts::FromTime(*tick))))
      return;
    if (state) state->Ok();
  }
}

}  // namespace qv::api
