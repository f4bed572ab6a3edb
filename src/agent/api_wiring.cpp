/*
 * Builds the API client from the settings and the callback that reports a capture without traffic.
 * The callback logs one message, sends the same text as an event, and hands the event's id to
 * pcapError. Under dry-run it stops after the log line, so neither the event nor pcapError is
 * reached.
 */
#include "agent/api_wiring.h"

#include <chrono>

#include "api/records.h"
#include "core/log.h"
#include "net/http_transport.h"

namespace qv::agent {

namespace {
// Minutes without traffic after which the watchdog restarts capture.
constexpr int kNoTrafficMinutes = 61;
}  // namespace

std::shared_ptr<api::Client> ApiClientFromOptions(const Settings& s) {
  auto client = api::NewClient(s.APIURI, s.APIToken, net::SystemTransport());
  client->SetReadOnly(s.DryRun);
  return client;
}

std::function<void()> NoTrafficCallback(const Settings& s, std::shared_ptr<api::Client> client,
                                        std::function<void(const std::string&)> pcapError) {
  // Copied out so that the returned callback holds no reference to the settings, which may be gone
  // when it runs.
  const bool dryRun = s.DryRun;
  const uint64_t host = s.HostID;
  return [dryRun, host, client = std::move(client), pcapError = std::move(pcapError)] {
    const std::string message =
        fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", kConfigName,
                    kNoTrafficMinutes);
    log::Printf("{}", message);
    if (dryRun) return;
    api::Event ev;
    ev.Uuid = api::NewUUID();
    ev.Start = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    ev.Host = host;
    ev.Type = "No TCP Captured";
    ev.Level = "info";
    ev.Message = message;
    std::string eventId;
    if (auto r = client->Events.Create(ev); r) {
      eventId = ev.Uuid;
    } else {
      log::Warnf("sending the no-traffic event failed: {}", r.error());
    }
    // Called after a failed send too, with eventId still empty.
    if (pcapError) pcapError(eventId);
  };
}

}  // namespace qv::agent
