// The agent's option table: defaults, kinds, hidden and sensitive options, and the
// information options.
#include "agent/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::agent {
namespace {

// Parses with the given arguments and environment; the configuration files are pointed
// at a path that does not exist so nothing on the machine leaks in.
struct Parsed {
  config::Config cfg;
  Settings s;
  Result<std::optional<std::string>> result;

  Parsed(std::vector<std::string> args, std::vector<std::string> env = {})
      : result(std::optional<std::string>()) {
    env.push_back("QV_CONFIG_FILE=/nonexistent/qv-docdb-query-test.conf");
    env.push_back("QV_CONFIG_FILE_STRICT=false");
    result = configInit(cfg, s, config::Sources{std::move(args), std::move(env)});
  }
};

TEST(Options, DefaultsAsTheUsageShowsThem) {
  Parsed p({});
  ASSERT_TRUE(p.result.has_value()) << p.result.error();
  ASSERT_FALSE(p.result->has_value());
  auto cur = p.cfg.CurrentConfig();
  const std::pair<const char*, const char*> cases[] = {
      {"rtime-warn", "1h0m0s"},
      {"slow-query-time", "1s"},
      {"digest-sort", "aggressive"},
      {"digest-strip", "aggressive"},
      {"digest-tags", "both"},
      {"metrics-agent-name", "qv-docdb-metrics"},
      {"robust-rate", "1"},
      {"robust-timeout", "5s"},
      {"aggr-uri", "{RUNDIR}/quorvane/qv-aggregator/qv-aggregator.sock,127.0.0.1:8034"},
      {"api-uri", "https://api.quorvane.com"},
      {"aggr-bin-proto", "true"},
      {"capture-mode", "sync"},
      {"capture-buflen", "8388608"},
      {"capture-snaplen", "65552"},
      {"support-ipv6", "auto"},
      {"max-conn", "4000"},
      {"log-dir", "/var/log/quorvane/"},
      {"log-type", "file"},
      {"log-max-size", "50"},
      {"lock-dir", "/var/lock/quorvane"},
      {"pid-dir", "/var/run"},
      {"run-dir", "/var/run/quorvane"},
      {"digest-pfx-collapse", ""},
      {"log-level", "4"},
      {"host-id", "0"},
      {"tag-delimiters", "= "},
      {"max-tag-slots", "1000000"},
      {"tag-denylist", "uuid"},
      {"tag-blacklist", "uuid"},
      {"max-avg-digest-rate", "10"},
      {"sample-interval", "360"},
      {"sample-min-family-time", "1"},
      {"max-important-sample-length", "16384"},
      {"config-file", "/nonexistent/qv-docdb-query-test.conf"},
      {"config-file-strict", "false"},
  };
  for (auto [name, want] : cases) {
    ASSERT_TRUE(cur.contains(name)) << name;
    EXPECT_EQ(cur[name].Value, want) << name;
  }
  EXPECT_EQ(p.s.DigestSort.Int(), 2);
  EXPECT_EQ(p.s.DigestStrip.Int(), 2);
}

TEST(Options, HelpTextsFilledFromConstants) {
  Parsed p({});
  std::string usage = p.cfg.Usage(true);
  for (const char* text :
       {"Obfuscate SQL: 0=raw, 1=digest, 2=checksum", "Logging level (DISABLED, FATAL, ... DEBUG)",
        "Output type for logging (file|syslog|stderr)",
        "qv-docdb-query is Quorvane's DocDB query capture agent.\nSee --license for the terms "
        "governing your usage of this program.\n\n",
        "  -config-file=\"/etc/quorvane/qv-docdb-query.conf,/etc/quorvane/global.conf\"\n"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}

TEST(Options, HiddenOptionsOnlyInTheFullUsage) {
  Parsed p({});
  const std::string shown = p.cfg.Usage(false);
  const std::string all = p.cfg.Usage(true);
  const char* hidden[] = {"h",
                          "build-version",
                          "digest-sort",
                          "digest-strip",
                          "metrics-agent-name",
                          "tag-with-conn-id-level",
                          "robust-rate",
                          "robust-timeout",
                          "override-os-certs",
                          "skip-certs",
                          "sample-batch-size",
                          "dump-file",
                          "capture-mode",
                          "binding-add-interfaces",
                          "capture-subsampling",
                          "subsample-scaling",
                          "profiling",
                          "fetch-config",
                          "query-log-buffer-size",
                          "pid-dir",
                          "query-comment-pattern",
                          "mysql-metrics-uri",
                          "query-audit-pattern",
                          "enable-audit-first-filter",
                          "block-fanout",
                          "autolimit-digest-rate",
                          "license",
                          "help-secret",
                          "disable-tagging",
                          "disable-db-metrics",
                          "disable-user-metrics",
                          "disable-caller-metrics",
                          "digest-stopwords",
                          "enable-cardinality-metrics",
                          "max-cardinality-slots",
                          "dry-run",
                          "tag-blacklist",
                          "max-sample-length",
                          "query-log"};
  for (const char* name : hidden) {
    const std::string line = std::string("\n  -") + name + "=";
    EXPECT_EQ(shown.find(line), std::string::npos) << name;
    EXPECT_NE(all.find(line), std::string::npos) << name;
  }
  for (const char* name : {"binding", "api-token", "max-conn", "help", "version", "help-json",
                           "tag-denylist", "digest-tags", "support-ipv6", "num-procs"})
    EXPECT_NE(shown.find(std::string("\n  -") + name + "="), std::string::npos) << name;
  EXPECT_EQ(p.cfg.UsageJSON().find("\"dry-run\""), std::string::npos);
}

TEST(Options, ValuesFromTheCommandLine) {
  Parsed p({"--max-conn=0x10", "-slow-query-time", "1.5s", "--host-id=18446744073709551615",
            "--tag-blacklist=db,,user", "--tag-delimiters=:", "--support-ipv6=true",
            "--digest-sort=everything", "--sample-interval=0.5", "--disable-sampling",
            "--aggr-uri=a:1,b:2"});
  ASSERT_TRUE(p.result.has_value()) << p.result.error();
  EXPECT_EQ(p.s.MaxConn, 16);
  EXPECT_EQ(p.s.SlowQueryTime, std::chrono::milliseconds(1500));
  EXPECT_EQ(p.s.HostID, 18446744073709551615ULL);
  EXPECT_EQ(p.s.TagDenylist.Items, (std::vector<std::string>{"db", "user"}));
  EXPECT_EQ(p.s.TagDelimiters.Text, ": ");
  EXPECT_EQ(p.s.SupportIPv6.Word(), "true");
  EXPECT_EQ(p.s.DigestSort.Int(), 3);
  EXPECT_EQ(p.s.SampleInterval, 0.5);
  EXPECT_TRUE(p.s.DisableSampling);
  EXPECT_EQ(p.s.AggrURI.Items, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(p.cfg.CurrentConfig()["tag-denylist"].Source, "cmdline");
}

TEST(Options, BadValuesAreRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--digest-sort=wild"}, "invalid value \"wild\" for flag -digest-sort: value not allowed"},
      {{"--digest-tags=yes"}, "invalid value \"yes\" for flag -digest-tags: value not allowed"},
      {{"--support-ipv6=TRUE"}, "invalid value \"TRUE\" for flag -support-ipv6: value not allowed"},
      {{"--tag-delimiters=abc"},
       "invalid value \"abc\" for flag -tag-delimiters: invalid number of delimiters"},
      {{"--tag-denylist=,"}, "invalid value \",\" for flag -tag-denylist: empty list"},
      {{"--max-conn=many"}, "invalid value \"many\" for flag -max-conn: parse error"},
      {{"--capture-subsampling=-1"},
       "invalid value \"-1\" for flag -capture-subsampling: parse error"},
      {{"--no-such-option"}, "flag provided but not defined: -no-such-option"},
  };
  for (const auto& [args, want] : cases) {
    Parsed p(args);
    ASSERT_FALSE(p.result.has_value()) << args[0];
    EXPECT_EQ(p.result.error(), want);
  }
}

TEST(Options, SecretsAreNeverShown) {
  Parsed p({"--api-token=tok-123", "--proxy-uri=http://user:pw@proxy:3128"});
  ASSERT_TRUE(p.result.has_value());
  auto cur = p.cfg.CurrentConfig();
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_TRUE(cur["proxy-uri"].Sensitive);
  EXPECT_FALSE(cur["api-uri"].Sensitive);
  for (const std::string& text : {p.cfg.Usage(true), p.cfg.Usage(false)}) {
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    EXPECT_EQ(text.find("user:pw"), std::string::npos);
    EXPECT_NE(text.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  }
}

TEST(Options, InformationOptions) {
  const std::tuple<std::vector<std::string>, const char*, bool> cases[] = {
      {{"--version"}, "qv-docdb-query version 1.9.189\n", true},
      {{"--build-version"}, "\n", true},
      {{"--help"}, "qv-docdb-query is Quorvane's", true},
      {{"--help-json"}, "{\"name\":\"qv-docdb-query\",\"version\":\"1.9.189\",\"synopsis\"", true},
      {{"--help-secret"}, "qv-docdb-query is Quorvane's", false},
      {{"--license"}, "qv-docdb-query is proprietary software", false},
  };
  for (const auto& [args, want, fromParse] : cases) {
    Parsed p(args);
    ASSERT_TRUE(p.result.has_value()) << args[0];
    std::optional<std::string> text = fromParse ? *p.result : InformationText(p.cfg, p.s);
    EXPECT_EQ(p.result->has_value(), fromParse) << args[0];
    ASSERT_TRUE(text.has_value()) << args[0];
    EXPECT_TRUE(text->starts_with(want)) << *text;
  }
  Parsed secret({"--help-secret"});
  EXPECT_NE(InformationText(secret.cfg, secret.s)->find("\n  -dry-run="), std::string::npos);
  Parsed none({});
  EXPECT_FALSE(InformationText(none.cfg, none.s).has_value());
}

}  // namespace
}  // namespace qv::agent
