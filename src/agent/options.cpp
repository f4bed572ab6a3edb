/*
 * Declares the agent's options, ties each to the field that receives its value, and has the
 * sources parsed into them. Control passes from configInit to snifferagent::ConfigInit and on to
 * dbagent::ConfigInit, each adding options to the same Config. Only the last calls Parse, so
 * everything must be declared by then. The Config is given addresses of Settings fields and a
 * check that refers to the Settings, so the Settings must outlive its use. InformationText is for
 * after the parse, when the fields it tests are filled.
 */
#include "agent/options.h"

#include <fmt/format.h>

#include "agent/limits.h"
#include "agent/version_info.h"
#include "core/level_option.h"
#include "core/log.h"

namespace qv::agent {

// The one writable instance of the process, made on the first call. C++ guards that construction
// against concurrent callers, but not later writes to the fields.
Settings& StartupSettings() {
  static Settings s;
  return s;
}

// The same object as StartupSettings, only const, so readers see whatever has been written there
// and must not run alongside a writer.
const Settings& GetSettings() {
  return StartupSettings();
}

// Made on first use, so it does not depend on the order in which other globals are initialised.
config::Config& AgentConfig() {
  static config::Config c;
  return c;
}

// First stage of the declaration chain. It fills in the program's identity and adds the digest
// options; its result is the one Parse returns at the end of the chain, passed back unchanged
// through each stage.
Result<std::optional<std::string>> configInit(config::Config& cfg, Settings& s,
                                              const config::Sources& src) {
  cfg.Name = std::string(kConfigName);
  cfg.Version = std::string(kVersion);
  cfg.Synopsis = std::string(kSynopsis);
  // The configuration files and the environment prefix tell where values come from, so they must
  // be in place before the chain reaches Parse.
  cfg.ConfigFile = std::string(kDefaultConfigFiles);
  cfg.EnvPrefix = std::string(kEnvPrefix);
  cfg.BuildVersion = std::string(kBuildVersion);
  cfg.VersionDetails = VersionDetails();
  cfg.Init();

  // Hide takes a name and may come before the option's Add. A hidden option is still declared and
  // still fills its field.
  cfg.Hide("digest-sort");
  cfg.Hide("digest-strip");
  cfg.Add(&s.RtimeWarn, "rtime-warn",
          "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&s.SlowQueryTime, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow. Note that this "
          "value will be updated to the slowOpThresholdMs once a connection is established");
  cfg.Add(&s.DigestSort, "digest-sort",
          "What to sort; polite sorts highly variable fields of insert/update, and aggresive all "
          "field of find/insert/update");
  cfg.Add(&s.DigestStrip, "digest-strip",
          "What to digest down to '?'; polite strips 2nd level of highly variable fields of "
          "insert/update, and aggressive all levels");
  cfg.Add(&s.DigestTags, "digest-tags", "Whether to digest tag components");

  return snifferagent::ConfigInit(cfg, s, src);
}

namespace snifferagent {

// Second stage: hides names, marks the secrets, adds the options for capture, transport and local
// files, then hands the same cfg, s and src to the last stage.
Result<std::optional<std::string>> ConfigInit(config::Config& cfg, Settings& s,
                                              const config::Sources& src) {
  // The names need not belong to this stage: max-sample-length and query-log are added only in
  // dbagent::ConfigInit.
  for (const char* name :
       {"metrics-agent-name", "tag-with-conn-id-level", "robust-rate", "robust-timeout",
        "override-os-certs", "skip-certs", "sample-batch-size", "dump-file", "capture-mode",
        "binding-add-interfaces", "capture-subsampling", "subsample-scaling", "profiling",
        "fetch-config", "query-log-buffer-size", "pid-dir", "query-comment-pattern",
        "mysql-metrics-uri", "query-audit-pattern", "enable-audit-first-filter", "block-fanout",
        "autolimit-digest-rate", "max-sample-length", "query-log",
        // Words of options this agent does not declare.
        "samples-per-interval", "sample-distribution-factor"})
    cfg.Hide(name);

  // The token and a proxy URI (which may carry a user name and password) are secrets:
  // their values are never printed.
  cfg.MarkSensitive("api-token");
  // A new option that can carry a credential needs the same mark, because --check-config prints
  // every option's value.
  cfg.MarkSensitive("proxy-uri");

  cfg.Add(&s.MetricsAgentName, "metrics-agent-name",
          "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(&s.MetricsAgentUser, "metrics-agent-user",
          "Account (name or uid) the metrics agent runs as, admitted besides root and this "
          "agent's own user to receive query samples");
  cfg.Add(&s.TagWithConnIDLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&s.RobustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&s.RobustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&s.AggrURI, "aggr-uri", "The URI of the Quorvane qv-aggregator agent");
  cfg.Add(&s.ProxyURI, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&s.APIURI, "api-uri", "The URI of the Quorvane API");
  cfg.Add(&s.OverrideOSCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&s.SkipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&s.AggrBinProto, "aggr-bin-proto",
          "Use the binary protocol when sending to qv-aggregator");
  // Deprecated, but still bound to a field, so a configuration that sets it has somewhere to put
  // the value.
  cfg.Add(&s.SampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(&s.APIToken, "api-token", "The token to use for API communications");
  // The numbers are passed as format arguments only to build the help text. Nothing here bounds
  // the value; an accepted range would need a row in limits.cpp.
  cfg.Add(&s.QueryObfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  cfg.Add(&s.DumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&s.PcapHelper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(&s.CaptureDevice, "capture-device",
          "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&s.CaptureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  // OptionLimits accepts 1 to 1073741824 bytes, which is 2 to the power of 30.
  cfg.Add(&s.CaptureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&s.CaptureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&s.CaptureTimeout, "capture-timeout",
          "Maximum time to wait before emptying capture buffer");
  // IPv6CaptureOn compares with exactly "true" and "false"; anything else leaves the decision to
  // the bindings.
  cfg.Add(&s.SupportIPv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&s.VlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&s.VlanID, "vlan-id", "The first VLAN header should match this id");
  // parseIfaceBinding cuts this list at commas and each item at its last colon, so a pattern may
  // contain colons but no comma.
  cfg.Add(&s.BindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  // The accepted range, 1 to 10000000, is in limits.cpp. That row and this line are joined only by
  // the option's name and the field, so a renamed option must be renamed in both, or
  // CheckOptionLimit finds no row and accepts every value.
  cfg.Add(&s.MaxConn, "max-conn", "Track at most this many connections");
  // cleanBindings expects host:port items here, and takes a list of a single item as it stands
  // without checking it.
  cfg.Add(&s.Binding, "binding",
          "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is an exponent: 3 keeps one connection in 8.
  cfg.Add(&s.CaptureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  // SubsamplingScale gives the matching factor, 8 for an exponent of 3, and 1 when scaling is off.
  cfg.Add(&s.SubsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&s.LogDir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&s.LogType, "log-type", "Output type for logging (file|syslog|stderr)");
  // The unit is a million bytes, so 100 means 100000000. The accepted range starts at 0 because
  // zero has a meaning of its own.
  cfg.Add(&s.LogMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&s.LogMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&s.Profiling, "profiling",
          "Profile the agent and send the profiles to the API, as type/interval (for example "
          "cpu/30s)");
  cfg.Add(&s.FetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  // 0 is accepted and stands for the default buffer of 4096 bytes; the upper limit is 67108864.
  cfg.Add(&s.QueryLogBufferSize, "query-log-buffer-size",
          "Buffer size, in bytes, for the query log.");
  cfg.Add(&s.LockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&s.PidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&s.StreamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&s.DisableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&s.DynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&s.QueryCommentPattern, "query-comment-pattern", "DEPRECATED");
  // ClampDigestLength brings this into 1 to 65000 instead of refusing it, so -1 ends up as 65000.
  cfg.Add(&s.MaxDigestLength, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&s.MysqlMetricsURI, "mysql-metrics-uri",
          "The URI of the Quorvane qv-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&s.RunDir, "run-dir", "Base run directory for Quorvane's agents");
  cfg.Add(&s.MaxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&s.DigestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  cfg.Add(&s.QueryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&s.QueryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&s.QueryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match "
          "this pattern will be sampled at the first occurrence.");
  cfg.Add(&s.EnableAuditFirstFilter, "enable-audit-first-filter",
          "Enable the audit-first query sample filter");
  cfg.Add(&s.NumProcs, "num-procs",
          "Maximum number of processor threads that may run the agent's tasks at the same time");
  // Accepted from 1 to 1000000; 0 is refused, so the queue cannot be configured without room.
  cfg.Add(&s.DigestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more "
          "queries than this are seen in a second they will be discarded, and we will try to "
          "send the digest the next time we see the query.");
  cfg.Add(&s.BlockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is "
          "full.");
  cfg.Add(&s.DebugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&s.AutolimitDigestRate, "autolimit-digest-rate",
          "Automatically set digest levels to limit digest rate");

  // Nothing is parsed yet: the last stage still has options to add.
  return dbagent::ConfigInit(cfg, s, src);
}

}  // namespace snifferagent

namespace dbagent {

// Last stage. The order matters: the remaining options, then the groups, the local-only marks and
// the value check, and Parse at the very end, since it needs all of them.
Result<std::optional<std::string>> ConfigInit(config::Config& cfg, Settings& s,
                                              const config::Sources& src) {
  for (const char* name :
       {"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
        "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics",
        "max-cardinality-slots", "dry-run", "tag-blacklist"})
    cfg.Hide(name);

  cfg.Add(&s.License, "license", "Print the usage terms of this program");
  cfg.Add(&s.HelpSecret, "help-secret", "Print all configuration options");
  // The level has a value type of its own in place of a plain field pointer, and the unique_ptr
  // hands its ownership to the Config. The help takes its level names from the log module, so it
  // follows changes there.
  cfg.Add(std::make_unique<config::LevelValue>(&s.LogLevel), "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::DISABLED),
                      log::LevelName(log::FATAL), log::LevelName(log::DEBUG)));
  cfg.Add(&s.DisableTagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&s.DisableDBMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&s.DisableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&s.DisableCallerMetrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  cfg.Add(&s.HostID, "host-id", "Perform work related to this host ID");
  cfg.Add(&s.DigestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&s.DigestHexInObjectNames, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&s.DigestStopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  // At least 1. The upper limit is the largest sketch that can be made, which SketchMaxSlots
  // searches for once at run time, so no fixed number stands in the table.
  cfg.Add(&s.MaxSampleSlots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  cfg.Add(&s.TagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(&s.MaxTagSlots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&s.TagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The older name writes the same field as tag-denylist, so there is no second list to look up or
  // merge.
  cfg.Add(&s.TagDenylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&s.TagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&s.EnableQueryTags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  cfg.Add(&s.DryRun, "dry-run", "If enabled, writes to the API are muted");
  // The tag-rate sketch needs 2 x rate x 60 slots, so a rate of 100 takes 12000. The largest
  // accepted rate is therefore the sketch's maximum divided by 120, rounded down. NaN is refused,
  // because it fails both comparisons.
  cfg.Add(&s.MaxAvgDigestRate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  cfg.Add(&s.EnableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&s.MaxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&s.SampleInterval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&s.SampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  // 0 is accepted and turns the limit off; the upper end is the sketch's maximum, as for
  // max-sample-slots.
  cfg.Add(&s.SampleRateLimit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&s.MaxSampleLength, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  // ClampSampleLengths raises this to max-sample-length when it is lower: 2000 for ordinary and
  // 1000 for important samples makes both 2000.
  cfg.Add(&s.MaxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&s.QueryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this "
          "parameter is empty.");
  // Bound to a member of the Config itself, not to the Settings, because the file is a source of
  // values for other options. The Config thus holds the address of its own member and should stay
  // where it is once this has run.
  cfg.Add(&cfg.EnvFile, "env-file",
          "Read QV_ variables from this file of NAME=VALUE lines (the format of systemd's "
          "EnvironmentFile=, as in /etc/quorvane/qv-docdb-query.env); the process "
          "environment wins over it");
  cfg.Add(&s.CheckConfig, "check-config",
          "Read and check the configuration, print every option's value and source, and exit");
  // Groups refer to options by name; with the call placed here, every Add of the chain has already
  // run.
  DeclareGroups(cfg);

  for (std::string_view name : kLocalOnlyOptions) cfg.MarkLocalOnly(std::string(name));
  // The parameter store's and the API's values meet the same ranges as the local ones as
  // they are applied; a refused one leaves the option as the other sources left it.
  cfg.CheckValue = [&s](std::string_view name, std::string_view source) {
    return CheckOptionLimit(s, name, source);
  };

  // The only Parse of the chain; an option added after this point would miss the values read here.
  return cfg.Parse(src);
}

}  // namespace dbagent

// Sorts option names under headings. Some of them, such as version, help and config-file, have no
// Add in these stages, and the options hidden above are in no group. A renamed option must be
// renamed here as well, since only the string connects the two.
void DeclareGroups(config::Config& cfg) {
  cfg.Group("Configuration",
            {"config-file", "config-file-strict", "env-file", "parameter-store-prefix",
             "check-config", "version", "help", "help-json"});
  cfg.Group("Identity and API", {"host-id", "api-token", "api-uri", "proxy-uri"});
  cfg.Group("Capture", {"binding", "capture-device", "pcap-helper", "capture-buflen",
                        "capture-snaplen", "capture-timeout", "support-ipv6", "vlan-level",
                        "vlan-id", "max-conn", "stream-length-limit", "num-procs"});
  cfg.Group("Metrics output",
            {"aggr-uri", "aggr-bin-proto", "digest-metrics", "digest-hex-in-object-names"});
  cfg.Group("Query digests and samples",
            {"rtime-warn", "slow-query-time", "digest-tags", "digest-pfx-collapse",
             "max-digest-length", "max-query-slots", "digest-queue-size", "max-avg-digest-rate",
             "query-obfuscation", "disable-sampling", "dyn-sample-text", "query-whitelist-pattern",
             "query-blacklist-pattern", "max-sample-slots", "max-important-sample-length",
             "sample-interval", "sample-min-family-time", "sample-rate-limit", "debug-queries"});
  cfg.Group("Query tags", {"tag-delimiters", "max-tag-slots", "tag-denylist", "tag-allowlist",
                           "enable-query-tags"});
  cfg.Group("Logging and local files", {"log-type", "log-level", "log-dir", "log-max-size",
                                        "log-max-backups", "lock-dir", "run-dir"});
}

// Gives the text for a run that only prints, or nothing when neither option is set. Both flags are
// filled by Parse, so a call before it would find their initial values. With both set, the option
// listing wins over the licence.
std::optional<std::string> InformationText(const config::Config& cfg, const Settings& s) {
  if (s.HelpSecret) return cfg.Usage(true);
  // The licence text has no newline at its end, so one is added here.
  if (s.License) return std::string(kLicenseText) + "\n";
  return std::nullopt;
}

// A view of a string literal, so it owns nothing and stays valid for the whole run. Linking
// another library means adding its line here.
const std::string_view kLicenseText =
    "qv-docdb-query is proprietary software of Quorvane. You may run it only to monitor\n"
    "databases under a valid agreement with Quorvane, and you may not modify, reverse\n"
    "engineer or redistribute it except as that agreement allows.\n"
    "\n"
    "This program includes the following software, used under its licence:\n"
    "  libpcap          BSD 3-Clause License\n"
    "  libcurl          curl License (MIT/X derivative)\n"
    "  OpenSSL          Apache License 2.0\n"
    "  zlib             zlib License\n"
    "  Snappy           BSD 3-Clause License\n"
    "  Zstandard        BSD 3-Clause License\n"
    "  RE2              BSD 3-Clause License\n"
    "  {fmt}            MIT License\n"
    "  nlohmann/json    MIT License";

}  // namespace qv::agent
