#include "agent/profiling.h"

#include "core/fatal.h"
#include "core/log.h"

namespace qv::agent {

platform::ProfileUploader ProfileUploaderFor(std::shared_ptr<api::Client> client, uint64_t hostId) {
  return [client = std::move(client), hostId](const std::string& type,
                                              const std::string& bytes) -> Status {
    auto r = client->Agents.SendProfile(hostId, kConfigName, type, bytes);
    if (!r) return Err(r.error());
    return {};
  };
}

void CheckProfilingOption(const Settings& s) {
  if (s.Profiling.empty()) return;
  auto request = platform::ParseProfileOption(s.Profiling);
  if (!request) return;
  if (auto ok = platform::CheckProfileAvailable(*request, s.Profiling); !ok) log::Fatal(ok.error());
}

std::thread StartProfiler(const Settings& s, std::shared_ptr<api::Client> client) {
  if (s.Profiling.empty()) return {};
  return std::thread([uploader = ProfileUploaderFor(client, s.HostID), option = s.Profiling] {
    auto result = platform::Profile(uploader, option);
    log::Printf("profiler: {}", result ? std::string("done") : result.error());
  });
}

}  // namespace qv::agent
