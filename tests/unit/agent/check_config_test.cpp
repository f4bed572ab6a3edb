// --check-config: the start-up errors a configuration would end the agent with, and the
// report of values and sources with secrets masked.
#include "agent/check_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::agent {
namespace {

struct Checked {
  config::Config cfg;
  Settings s;
  CheckReport report;

  explicit Checked(std::vector<std::string> args) {
    std::vector<std::string> env = {"QV_CONFIG_FILE=/nonexistent/qv-docdb-query-test.conf",
                                    "QV_CONFIG_FILE_STRICT=false"};
    auto r = configInit(cfg, s, config::Sources{std::move(args), env});
    EXPECT_TRUE(r.has_value());
    report = CheckConfiguration(cfg, s);
  }
};

TEST(CheckConfig, ProblemsInStartUpOrderWithStartUpTexts) {
  const std::vector<std::string> ok = {"--host-id=1", "--api-token=t", "--binding=127.0.0.1:1"};
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, ok, {}},
      {{}, {}, {"host-id flag required.", "api-token flag required.", "binding flag required."}},
      {{"--log-type=SYSLOG"}, ok, {"illegal value for --log-type: SYSLOG"}},
      {{"--log-type=syslog", "--capture-mode=ASYNC"}, ok, {}},
      {{"--capture-mode=fast"}, ok, {"Unknown capture mode"}},
      {{"--query-blacklist-pattern=a("}, ok, {"error parsing regexp: missing ): a(: `a(`"}},
      {{"--binding=nope"}, {"--host-id=1", "--api-token=t"}, {"invalid binding nope"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Checked k(args);
    EXPECT_EQ(ConfigurationProblems(k.s), c.want) << testing::PrintToString(args);
    EXPECT_EQ(k.report.ok, c.want.empty());
  }
}

// Values start-up refuses after the parse fail the check too, every one of them listed.
TEST(CheckConfig, ValuesOutsideTheirRangesAreErrors) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--max-conn=0"},
       {"invalid value 0 for max-conn (from cmdline): the accepted range is 1 to 10000000"}},
      {{"--max-conn=4294967297", "--log-max-size=-1", "--max-avg-digest-rate=-2"},
       {"invalid value 4294967297 for max-conn (from cmdline): the accepted range is 1 to "
        "10000000",
        "invalid value -1 for log-max-size (from cmdline): the accepted range is 0 to 1000000",
        "invalid value -2 for max-avg-digest-rate (from cmdline): the accepted range is 0 to "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--host-id=1", "--api-token=t", "--binding=127.0.0.1:1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Checked k(args);
    const auto got = RangeProblems(k.s, k.cfg);
    ASSERT_EQ(got.size(), c.want.size()) << testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
      EXPECT_NE(k.report.text.find("error: " + got[i] + "\n"), std::string::npos) << k.report.text;
    }
    EXPECT_EQ(k.report.ok, c.want.empty()) << k.report.text;
  }
}

TEST(CheckConfig, ReportShowsSourcesAndMasksSecrets) {
  Checked k({"--host-id=1", "--api-token=very-secret", "--binding=127.0.0.1:1",
             "--proxy-uri=http://user:pw@proxy:3128", "--api-uri=https://ops:pw-api@api.test"});
  const std::string& text = k.report.text;
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(text.find("user:pw"), std::string::npos);
  EXPECT_EQ(text.find("pw-api"), std::string::npos);
  EXPECT_NE(text.find("\"https://ops:xxxxx@api.test\" (cmdline)"), std::string::npos) << text;
  EXPECT_NE(text.find("  -api-token                   <sensitive> (cmdline)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  -max-conn                    \"4000\" (default)\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("configuration OK\n")) << text;
}

}  // namespace
}  // namespace qv::agent
