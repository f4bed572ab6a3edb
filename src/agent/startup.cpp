#include "agent/startup.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "agent/limits.h"
#include "agent/profiling.h"
#include "api/client.h"
#include "capture/bindings.h"
#include "capture/helper_client.h"
#include "capture/netdevice.h"
#include "core/dirs.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"
#include "core/strconv.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"
#include "mongo/digest_string.h"
#include "mongo/op_slow_query.h"
#include "mongo/tags.h"
#include "mongo/wire_validators.h"
#include "net/net_setup.h"
#include "output/telemetry.h"
#include "platform/privileges.h"
#include "platform/processors.h"
#include "sampling/chain.h"

namespace qv::agent {

namespace {

void setLogLevel(const Settings& s) {
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(s.LogLevel, -1, 8)));
}

void chooseLogOutput(const Settings& s) {
  if (s.LogType == "file") {
    std::filesystem::path path =
        std::filesystem::path(s.LogDir) / fmt::format("{}_{}.log", kConfigName, s.HostID);
    log::Options opts;
    opts.MaxSize = s.LogMaxSize * 1000000;
    opts.MaxBackups = static_cast<int>(s.LogMaxBackups);
    opts.CaptureStderr = true;
    opts.CaptureStdout = true;
    // The directory may not exist on a fresh host: create it, readable by the agent's
    // group only (queries and addresses appear in the log).
    if (auto st = MakeDirectories(s.LogDir, 0750); !st)
      log::Fatal(
          fmt::format("cannot create the log directory {} (log-dir): {}", s.LogDir, st.error()));
    if (auto st = log::UseLogfile(path.string(), opts); !st) log::Fatal(st.error());
    SetFaultLogPath(path.string());
  } else if (s.LogType == "stderr") {
    // Logging stays on standard error.
  } else if (s.LogType == "syslog") {
    // On Linux syslog(3) reaches journald, so priorities work with journalctl -p.
    log::UseSyslog(std::string(kConfigName));
  } else {
    log::Fatal("illegal value for --log-type: " + s.LogType);
  }
}

// Capture rights: a capture file needs none; otherwise elevated rights, or a helper that
// passes the permission check.
void checkCaptureRights(Settings& s) {
  if (!s.DumpFile.empty() || platform::CurrentProcessHasPrivileges(platform::kWantElevated)) {
    s.PcapHelper.clear();
  } else if (!s.PcapHelper.empty()) {
    if (auto ok = capture::CheckExePermissions(s.PcapHelper, false); !ok)
      Fatalf(kExitNoCaptureRights, "pcap-helper {} invalid: {}", strconv::Quote(s.PcapHelper),
             ok.error());
  } else {
    Fatalln(kExitNoCaptureRights, kNoCaptureRightsText);
  }
}

std::vector<std::string> deviceAddresses(std::string_view pattern, bool ipv6) {
  std::vector<std::string> out;
  for (const auto& ip : capture::SniffableDeviceIPs(pattern, ipv6)) out.push_back(ip.String());
  return out;
}

}  // namespace

Derived DeriveSettings(Settings& s, std::string_view bindingAsGiven) {
  Derived d;
  d.BindingAsGiven = std::string(bindingAsGiven);
  for (const auto& uri : s.AggrURI.Items)
    d.AggregatorURIs.push_back(ReplacePathPart(uri, s.RunDir));
  std::tie(s.MaxSampleLength, s.MaxImportantSampleLength) =
      ClampSampleLengths(s.MaxSampleLength, s.MaxImportantSampleLength);
  if (s.DynSampleText) s.DisableSampling = false;
  d.IPv6 = IPv6CaptureOn(s.SupportIPv6.Word(), s.Binding);
  auto mode = tcp::ParseCapSyncMode(s.CaptureMode);
  if (!mode) log::Fatal("Unknown capture mode");
  d.CaptureMode = *mode;
  d.SubsampleScale = SubsamplingScale(s.SubsampleScaling, s.CaptureSubsampling);
  d.DigestLength = std::min<int64_t>(ClampDigestLength(s.MaxDigestLength), 2147483583);
  for (const auto& t : s.TagDenylist.Items) d.TagDeny.insert(t);
  for (const auto& t : s.TagAllowlist.Items) d.TagAllow.insert(t);
  if (d.TagDeny.contains("db")) {
    log::Printf("Disabling 'db' query tag metrics");
    s.DisableDBMetrics = true;
  }
  if (d.TagDeny.contains("user")) {
    log::Printf("Disabling 'user' query tag metrics");
    s.DisableUserMetrics = true;
  }
  if (d.TagDeny.contains("origin")) {
    log::Printf("Disabling 'origin' query tag metrics");
    s.DisableCallerMetrics = true;
  }
  d.DebugQueries = ParseDebugQueries(s.DebugQueries);
  return d;
}

void FetchStoredConfig(api::AgentsService& agents, Settings& s, config::Config& cfg) {
  auto stored = agents.GetConfig(s.HostID, kConfigName);
  if (!stored) Fatalln(kExitConfigFetch, "failed to get config from the API:", stored.error());
  // The text switch stays as the local sources left it.
  stored->erase("dyn-sample-text");
  // Unknown names and unreadable values are skipped, as for the other outside sources.
  (void)cfg.SetMultipleWithSource(config::kSourceAPI, *stored);
}

Derived RunStartup(Settings& s, config::Config& cfg) {
  // 2. Level, then the host identity every report carries.
  setLogLevel(s);
  if (s.HostID == 0) log::Fatal("host-id flag required.");

  // 3. Capture rights.
  checkCaptureRights(s);

  // 4. The API token.
  if (s.APIToken.empty()) Fatalln(kExitNoToken, "api-token flag required.");

  // 6. The process-wide HTTP set-up (proxy, trust store, time-outs) that every outbound
  // call prepares through; net::DefaultTransport() hands it out from here on.
  if (auto transport = net::NetSetup(s.ProxyURI, s.OverrideOSCerts, s.SkipCerts); !transport)
    Fatalln(kExitBadProxy, "bad proxy:", transport.error());

  // 5. The API client, on the process's HTTP transport.
  std::shared_ptr<api::Client> client =
      api::NewClient(s.APIURI, s.APIToken, net::DefaultTransport());

  // 7. The stored configuration: the lowest-precedence source, and the only call that
  // stands before the capture, so it has a shorter time limit of its own.
  if (s.FetchConfig) {
    client->SetTimeout(kConfigFetchTimeout);
    FetchStoredConfig(client->Agents, s, cfg);
    client->SetTimeout(api::kRequestTimeout);
  }
  // Every source has been read: the helper (whichever source named it) passes the
  // permission check, and every value that sizes memory its range, before anything uses
  // them.
  checkCaptureRights(s);
  if (auto st = CheckLimits(s, cfg); !st) log::Fatal(st.error());

  // 8. Robust task limits.
  robustly::RunOptions ro;
  ro.RateLimit = s.RobustRate;
  ro.Timeout = s.RobustTimeout;
  ro.PrintStack = true;
  ro.Printer = [](const std::string& line) { log::Warnf("{}", line); };
  robustly::SetOptions(ro);
  client->SetReadOnly(s.DryRun);

  // 9-10. Log output, then the level again; the client warns through the same log.
  chooseLogOutput(s);
  setLogLevel(s);
  client->SetLogger([](const std::string& warning) { log::Warnf("{}", warning); });

  // 11-13. Bindings.
  if (s.Binding.empty()) log::Fatal("binding flag required.");
  if (!s.BindingAddInterfaces.empty()) {
    auto extra =
        parseIfaceBinding(s.BindingAddInterfaces, s.SupportIPv6.Word() != "false", deviceAddresses);
    if (!extra.empty()) {
      std::string joined = fmt::format("{}", fmt::join(extra, ","));
      s.Binding = s.Binding.empty() ? joined : s.Binding + "," + joined;
    }
  }
  const std::string asGiven = s.Binding;
  auto bindings = capture::ParseBindings(s.Binding, true);
  if (!bindings) log::Fatal("invalid binding " + s.Binding);
  if (!bindings->GetNamespace().empty()) log::Fatal("invalid binding namespace " + s.Binding);
  s.Binding = bindings->GetBinds();

  // 14. Derived values.
  Derived d = DeriveSettings(s, asGiven);
  d.API = client;

  // 15-18. The sample filters the options ask for; a pattern that does not compile ends
  // the start with its text.
  auto filters = sampling::BuildOptionFilters(sampling::OptionFilterSettings{
      s.QueryAuditPattern, s.EnableAuditFirstFilter, s.MaxSampleSlots, s.QueryWhitelistPattern,
      s.QueryBlacklistPattern, d.DebugQueries});
  if (!filters) log::Fatal(filters.error());
  d.SampleFilters = std::move(*filters);

  // The profiling option asks for something this agent can serve.
  CheckProfilingOption(s, cfg);

  // 19. Processor limit.
  if (auto limited = platform::LimitProcessors(s.NumProcs); !limited)
    log::Warnf("num-procs {}: cannot limit processors: {}", s.NumProcs, limited.error());

  // 20. What digesting needs.
  mongo::SetLevels(static_cast<mongo::DigestLevel>(s.DigestSort.Int()),
                   static_cast<mongo::DigestLevel>(s.DigestStrip.Int()));
  std::vector<std::string> prefixes;
  for (const auto& p : s.DigestPfxCollapse.Items) prefixes.push_back(p);
  mongo::SetCollapsiblePrefixes(prefixes);
  mongo::SetMaxDigestLength(d.DigestLength);
  mongo::SetTagDelimiters(s.TagDelimiters.Text);
  mongo::SetSlowQueryTime(s.SlowQueryTime);
  mongo::SetMaxImportantSampleLength(s.MaxImportantSampleLength);
  auto digest = [](std::string_view v) { return mongo::DigestString(v); };
  auto scrub = [](std::string_view v) { return ScrubMetricNameComponent(v); };
  const std::string& tags = s.DigestTags.Word();
  if (tags == "both") {
    mongo::SetTagDigesters(digest, digest);
  } else if (tags == "no") {
    mongo::SetTagDigesters(scrub, scrub);
  } else if (tags == "name") {
    mongo::SetTagDigesters(digest, scrub);
  } else {
    mongo::SetTagDigesters(scrub, digest);
  }
  return d;
}

}  // namespace qv::agent
