#include "agent/startup.h"

#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "agent/limits.h"
#include "capture/bindings.h"
#include "capture/netdevice.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"
#include "core/strconv.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"
#include "mongo/digest_query.h"
#include "mongo/op_slow_query.h"
#include "mongo/tags.h"
#include "mongo/wire_validators.h"
#include "output/telemetry.h"
#include "platform/privileges.h"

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
    if (auto st = log::UseLogfile(path.string(), opts); !st) log::Fatal(st.error());
    SetFaultLogPath(path.string());
  } else if (s.LogType == "stderr") {
    // Logging stays on standard error.
  } else if (s.LogType == "syslog") {
    log::Fatal("syslog unsupported");
  } else {
    log::Fatal("illegal value for --log-type: " + s.LogType);
  }
}

void checkPattern(const std::string& pattern) {
  if (pattern.empty()) return;
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) log::Fatal(fmt::format("error parsing regexp: {}: `{}`", re.error(), pattern));
}

std::vector<std::string> deviceAddresses(std::string_view pattern, bool ipv6) {
  std::vector<std::string> out;
  for (const auto& ip : capture::SniffableDeviceIPs(pattern, ipv6)) out.push_back(ip.String());
  return out;
}

}  // namespace

void LimitProcessors(int64_t n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (n < 1 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  if (n >= CPU_COUNT(&allowed)) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int64_t kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0)
    log::Warnf("num-procs {}: cannot limit processors: {}", n, std::strerror(errno));
}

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

Derived RunStartup(Settings& s, config::Config& cfg) {
  // 2. Level, then the host identity every report carries.
  setLogLevel(s);
  if (s.HostID == 0) log::Fatal("host-id flag required.");
  // Every value that sizes memory, from whichever source, before anything uses it.
  if (auto st = CheckLimits(s, cfg); !st) log::Fatal(st.error());

  // 3. Capture rights: a capture file needs none.
  if (!s.DumpFile.empty() || platform::CurrentProcessHasPrivileges(platform::kWantElevated)) {
    s.PcapHelper.clear();
  } else if (!s.PcapHelper.empty()) {
    Fatalf(kExitNoCaptureRights, "pcap-helper {} invalid: {}", strconv::Quote(s.PcapHelper),
           "the capture helper is not supported by this build");
  } else {
    Fatalln(kExitNoCaptureRights, "need to run as root / elevated admin");
  }

  // 4. The API token.
  if (s.APIToken.empty()) Fatalln(kExitNoToken, "api-token flag required.");

  // 5-7. API client, proxies and the stored configuration: this build has no API client,
  // so the local configuration is all there is.
  if (s.FetchConfig)
    log::Printf(
        "configuration fetch from the API is not available in this build; "
        "using the local configuration");

  // 8. Robust task limits.
  robustly::RunOptions ro;
  ro.RateLimit = s.RobustRate;
  ro.Timeout = s.RobustTimeout;
  ro.PrintStack = true;
  ro.Printer = [](const std::string& line) { log::Warnf("{}", line); };
  robustly::SetOptions(ro);

  // 9-10. Log output, then the level again.
  chooseLogOutput(s);
  setLogLevel(s);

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

  // 15-18. Sample filters: the patterns must at least be valid expressions.
  checkPattern(s.QueryAuditPattern);
  checkPattern(s.QueryWhitelistPattern);
  checkPattern(s.QueryBlacklistPattern);

  // 19. Processor limit.
  LimitProcessors(s.NumProcs);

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
