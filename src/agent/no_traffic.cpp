/*
 * Builds the callback that logs a silent capture and posts it to the API as an event.
 */
#include "agent/no_traffic.h"

#include "api/records.h"
#include "core/log.h"

namespace qv::agent {

namespace {
// Minutes without traffic after which the watchdog restarts capture.
constexpr int kNoTrafficMinutes = 61;
}  // namespace

std::function<std::string()> NoTrafficCallback(const Settings& s,
                                               std::shared_ptr<api::Client> client) {
  const bool dryRun = s.DryRun;
  const uint64_t host = s.HostID;
  // The two settings are copied and the client is shared, so the callback may outlive the Settings
  // and does not see later changes to them.
  return [dryRun, host, client = std::move(client)]() -> std::string {
    const std::string message =
        fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", kConfigName,
                    kNoTrafficMinutes);
    log::Printf("{}", message);
    if (dryRun || !client) return "";
    api::Event ev = api::NewEvent(host, "No TCP Captured", "info", message);
    std::string eventId;
    // A failed send is only logged; the id stays empty, as it does under dry-run.
    if (auto r = client->Events.Create(ev); r) {
      eventId = ev.Uuid;
    } else {
      log::Warnf("sending the no-traffic event failed: {}", r.error());
    }
    return eventId;
  };
}

}  // namespace qv::agent
