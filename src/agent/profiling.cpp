/*
 * Checks the profiling option at start-up, then runs the profiler on its own thread, which uploads
 * through the API client. The two steps meet in s.Profiling: a failed check empties it, and an
 * empty option starts no thread, so the check must come first.
 */
#include "agent/profiling.h"

#include "core/log.h"
#include "core/strconv.h"

namespace qv::agent {

platform::ProfileUploader ProfileUploaderFor(std::shared_ptr<api::Client> client, uint64_t hostId) {
  return [client = std::move(client), hostId](const std::string& type,
                                              const std::string& bytes) -> Status {
    auto r = client->Agents.SendProfile(hostId, kConfigName, type, bytes);
    if (!r) return Err(r.error());
    return {};
  };
}

void CheckProfilingOption(Settings& s, const config::Config& cfg) {
  if (s.Profiling.empty()) return;
  auto request = platform::ParseProfileOption(s.Profiling);
  Status ok = request ? platform::CheckProfileAvailable(*request, s.Profiling)
                      : Status(Err(request.error()));
  if (ok) return;
  log::Warnf("profiling {} (from {}): {}; running without profiling", strconv::Quote(s.Profiling),
             cfg.SourceOf("profiling").empty() ? "default" : cfg.SourceOf("profiling"), ok.error());
  // Cleared only after the warning, which still quotes the value.
  s.Profiling.clear();
}

std::thread StartProfiler(const Settings& s, std::shared_ptr<api::Client> client) {
  if (s.Profiling.empty()) return {};
  // The thread holds its own copy of the option and a share of the client, so it can be detached.
  return std::thread([uploader = ProfileUploaderFor(client, s.HostID), option = s.Profiling] {
    auto result = platform::Profile(uploader, option);
    if (result) {
      log::Printf("profiler: done");
    } else {
      log::Warnf("profiler: {}", result.error());
    }
  });
}

}  // namespace qv::agent
