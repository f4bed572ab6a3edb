// Every option that sizes memory is checked against its range, whatever source set it.
#include "agent/limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::agent {
namespace {

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string file;       // configuration file content; empty for none
  std::string wantError;  // empty: accepted
};

TEST(OptionLimits, RefusedFromEverySourceWithOptionValueSourceAndRange) {
  const auto conf = std::filesystem::temp_directory_path() /
                    ("qv-limits-test-" + std::to_string(::getpid()) + ".conf");
  const Case cases[] = {
      {{}, {}, "", ""},  // the defaults are all accepted
      {{"--max-conn=-1"},
       {},
       "",
       "invalid value -1 for max-conn (from cmdline): the accepted range is 1 to 10000000"},
      {{"--max-conn=0"}, {}, "", "invalid value 0 for max-conn"},
      // Wrapped to 1 when narrowed to 32 bits: the banner said one thing, the sniffer
      // tracked another.
      {{"--max-conn=4294967297"}, {}, "", "invalid value 4294967297 for max-conn"},
      {{}, {"QV_MAX_CONN=2147483648"}, "", "invalid value 2147483648 for max-conn (from environ)"},
      {{},
       {},
       R"({"max-conn": 4294967295})",
       "invalid value 4294967295 for max-conn (from cfgfile)"},
      {{"--max-conn=10000000"}, {}, "", ""},
      {{"--digest-queue-size=1099511627776"}, {}, "", "for digest-queue-size (from cmdline)"},
      {{"--digest-queue-size=0"}, {}, "", "for digest-queue-size"},
      {{"--stream-length-limit=0"}, {}, "", "for stream-length-limit"},
      {{"--stream-length-limit=-5"}, {}, "", "for stream-length-limit"},
      {{"--capture-buflen=-1"}, {}, "", "for capture-buflen"},
      {{"--capture-snaplen=0"}, {}, "", "for capture-snaplen"},
      {{"--max-query-slots=-1"}, {}, "", "for max-query-slots"},
      {{"--max-sample-slots=0"}, {}, "", "for max-sample-slots"},
      {{"--max-tag-slots=-1"}, {}, "", "for max-tag-slots"},
      {{"--query-log-buffer-size=0"}, {}, "", ""},  // 0 means the default buffer
      {{"--query-log-buffer-size=-1"}, {}, "", "for query-log-buffer-size"},
      {{"--log-max-size=9223372036854775807"}, {}, "", "for log-max-size"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    if (!c.file.empty()) {
      std::ofstream(conf) << c.file;
      env.push_back("QV_CONFIG_FILE=" + conf.string());
    } else {
      env.push_back("QV_CONFIG_FILE=/nonexistent/qv-docdb-query-test.conf");
      env.push_back("QV_CONFIG_FILE_STRICT=false");
    }
    config::Config cfg;
    Settings s;
    auto parsed = configInit(cfg, s, config::Sources{c.args, env});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto st = CheckLimits(s, cfg);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value()) << c.wantError;
      EXPECT_NE(st.error().find(c.wantError), std::string::npos) << st.error();
    }
  }
  std::filesystem::remove(conf);
}

}  // namespace
}  // namespace qv::agent
