// The agent's identity and option table.
//
// Every option is a field of Settings. The fields are written only on the main task
// during start-up (the parse, then the start-up checks and derived settings) and are
// read-only for every task started afterwards, so they need no locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "core/option_value.h"

namespace qv::agent {

// Identity of the agent.
inline constexpr std::string_view kConfigName = "qv-docdb-query";
inline constexpr std::string_view kVersion = "1.9.189";
inline constexpr std::string_view kSynopsis =
    "Quorvane's DocDB query capture agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/quorvane/qv-docdb-query.conf,/etc/quorvane/global.conf";
inline constexpr std::string_view kEnvPrefix = "QV";
inline constexpr std::string_view kBuildVersion = "";
inline constexpr std::string_view kAgentMetricName = "qv_docdb_query";
inline constexpr std::string_view kDatabaseKind = "docdb";

inline constexpr std::string_view kDefaultAPIURI = "https://api.quorvane.com";
// The aggregator's local endpoint; "{RUNDIR}" becomes run-dir at start-up.
inline constexpr std::string_view kDefaultAggrEndpoint =
    "{RUNDIR}/quorvane/qv-aggregator/qv-aggregator.sock";
inline constexpr std::string_view kDefaultAggrUDP = "127.0.0.1:8034";

// Options that name a local program, file or directory, or the local peers the agent
// writes to (the aggregator's endpoint, the metrics agent's socket and the account it
// must run as, which decides who receives full query texts): only the host's own
// sources may set them. From the parameter store or the API they would let a remote
// service choose a program the agent runs with its capture rights, or a file it creates.
inline constexpr std::array<std::string_view, 11> kLocalOnlyOptions{
    "pcap-helper", "dump-file",   "log-dir",  "lock-dir",           "run-dir",           "pid-dir",
    "query-log",   "config-file", "aggr-uri", "metrics-agent-name", "metrics-agent-user"};

// Choice tables: each word stands for an integer.
inline config::StringChoose::Words DigestSortWords() {
  return {{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}};
}
inline config::StringChoose::Words DigestStripWords() {
  return {{"none", 0}, {"polite", 1}, {"aggressive", 2}};
}
// The word itself is what the users of these two read.
inline config::StringChoose::Words DigestTagsWords() {
  return {{"both", 0}, {"no", 0}, {"name", 0}, {"value", 0}};
}
inline config::StringChoose::Words SupportIPv6Words() {
  return {{"auto", 0}, {"false", 0}, {"true", 0}};
}

// One field per option, holding its default until the parse. Integer options accept the
// full 64-bit range.
struct Settings {
  // Query digesting.
  std::chrono::nanoseconds RtimeWarn = std::chrono::hours(1);
  std::chrono::nanoseconds SlowQueryTime = std::chrono::seconds(1);
  config::StringChoose DigestSort{"aggressive", DigestSortWords()};
  config::StringChoose DigestStrip{"aggressive", DigestStripWords()};
  config::StringChoose DigestTags{"both", DigestTagsWords()};

  // Capture, outputs and sampling.
  std::string MetricsAgentName = "qv-docdb-metrics";
  std::string MetricsAgentUser;  // empty: only root or this agent's own user
  uint64_t TagWithConnIDLevel = 0;
  double RobustRate = 1;
  std::chrono::nanoseconds RobustTimeout = std::chrono::seconds(5);
  config::StringSlice AggrURI{std::string(kDefaultAggrEndpoint), std::string(kDefaultAggrUDP)};
  std::string ProxyURI;
  std::string APIURI = std::string(kDefaultAPIURI);
  bool OverrideOSCerts = false;
  bool SkipCerts = false;
  bool AggrBinProto = true;
  int64_t SampleBatchSize = 0;
  std::string APIToken;
  int64_t QueryObfuscation = 0;
  std::string DumpFile;
  std::string PcapHelper;
  std::string CaptureDevice;
  std::string CaptureMode = "sync";
  int64_t CaptureBuflen = 8388608;
  int64_t CaptureSnaplen = 65552;
  int64_t CaptureTimeout = 0;
  config::StringChoose SupportIPv6{"auto", SupportIPv6Words()};
  int64_t VlanLevel = 0;
  int64_t VlanID = 0;
  std::string BindingAddInterfaces;
  int64_t MaxConn = 4000;
  std::string Binding;
  uint64_t CaptureSubsampling = 0;
  bool SubsampleScaling = true;
  std::string LogDir = "/var/log/quorvane/";
  std::string LogType = "file";
  int64_t LogMaxSize = 50;
  int64_t LogMaxBackups = 5;
  std::string Profiling;
  bool FetchConfig = true;
  int64_t QueryLogBufferSize = 4096;
  std::string LockDir = "/var/lock/quorvane";
  std::string PidDir = "/var/run";
  int64_t StreamLengthLimit = 400;
  bool DisableSampling = false;
  bool DynSampleText = false;
  std::string QueryCommentPattern;
  int64_t MaxDigestLength = 2048;
  std::string MysqlMetricsURI;
  std::string RunDir = "/var/run/quorvane";
  int64_t MaxQuerySlots = 20000;
  config::StringSlice DigestPfxCollapse;
  std::string QueryWhitelistPattern;
  std::string QueryBlacklistPattern;
  std::string QueryAuditPattern;
  bool EnableAuditFirstFilter = false;
  int64_t NumProcs = 1;
  int64_t DigestQueueSize = 500;
  bool BlockFanout = false;
  std::string DebugQueries;
  bool AutolimitDigestRate = true;

  // Metrics, tags and sampling thresholds.
  bool License = false;
  bool HelpSecret = false;
  int64_t LogLevel = 4;
  bool DisableTagging = false;
  bool DisableDBMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  uint64_t HostID = 0;
  bool DigestMetrics = true;
  bool DigestHexInObjectNames = true;
  config::StringSlice DigestStopwords;
  int64_t MaxSampleSlots = 7500;
  config::TagDelimiters TagDelimiters{"= "};
  int64_t MaxTagSlots = 1000000;
  config::StringSlice TagDenylist{"uuid"};  // also set through tag-blacklist
  config::StringSlice TagAllowlist;
  bool EnableQueryTags = true;
  bool DryRun = false;
  double MaxAvgDigestRate = 10;
  bool EnableCardinalityMetrics = false;
  int64_t MaxCardinalitySlots = 0;
  double SampleInterval = 360;
  double SampleMinFamilyTime = 1;
  int64_t SampleRateLimit = 120;
  int64_t MaxSampleLength = 4096;
  int64_t MaxImportantSampleLength = 16384;
  std::string QueryLog;

  // Check the configuration instead of running.
  bool CheckConfig = false;
};

// The process's settings and configuration object. Start-up code writes them; every
// later reader uses GetSettings().
Settings& StartupSettings();
const Settings& GetSettings();
config::Config& AgentConfig();

// Declares every option of the agent on cfg, bound to the fields of s, and parses them
// from src. The result is an error (fatal for the caller), a text to print before
// exiting with code 0 (version and help options), or nothing to carry on with.
Result<std::optional<std::string>> configInit(config::Config& cfg, Settings& s,
                                              const config::Sources& src);

namespace snifferagent {
// Declares the capture, output and sampling options, then hands on to dbagent.
Result<std::optional<std::string>> ConfigInit(config::Config& cfg, Settings& s,
                                              const config::Sources& src);
}  // namespace snifferagent

namespace dbagent {
// Declares the metrics, tag and sampling-threshold options, then parses.
Result<std::optional<std::string>> ConfigInit(config::Config& cfg, Settings& s,
                                              const config::Sources& src);
}  // namespace dbagent

// Names the purpose of every ordinary option (manual pages group them so).
void DeclareGroups(config::Config& cfg);

// The information options that end the start: help-secret gives the usage with hidden
// options, license the notice text; nothing when neither is on.
std::optional<std::string> InformationText(const config::Config& cfg, const Settings& s);

// The usage terms and the licences of software included in the program.
extern const std::string_view kLicenseText;

}  // namespace qv::agent
