// Every option that sizes memory is checked against its range, whatever source set it;
// the remote sources (parameter store, API) cannot set options naming local programs or
// paths; and the ranges of the options that size a sketch are what a sketch holds.
#include "agent/limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../support/log_lines.h"
#include "agent/startup.h"
#include "sampling/sketch.h"
#include "sampling/tag_rate.h"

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

using testsupport::CapturedLog;

// A parameter store holding fixed parameters under /qv/.
class FixedStore : public config::ParameterStore {
 public:
  explicit FixedStore(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  Result<config::ParameterPage> GetParametersByPath(const std::string&,
                                                    const std::string&) override {
    config::ParameterPage page;
    for (const auto& [k, v] : values_) page.Parameters.push_back({"/qv/" + k, v});
    return page;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The API's stored configuration.
class StoredConfig : public api::AgentsService {
 public:
  explicit StoredConfig(std::map<std::string, std::string> values)
      : api::AgentsService(nullptr), values_(std::move(values)) {}
  Result<std::map<std::string, std::string>> GetConfig(uint64_t, std::string_view) override {
    return values_;
  }

 private:
  std::map<std::string, std::string> values_;
};

enum class Source { Cmdline, Environ, Cfgfile, Awsps, API };

struct Loaded {
  Settings s;
  config::Config cfg;
};

// Parses with one option given by one source: the whole configuration path of the start,
// the stored configuration from the API included.
void load(Loaded& out, Source src, const std::string& name, const std::string& value,
          const std::filesystem::path& conf) {
  std::vector<std::string> args,
      env{"QV_CONFIG_FILE=/nonexistent/qv-docdb-query-test.conf", "QV_CONFIG_FILE_STRICT=false"};
  std::map<std::string, std::string> one{{name, value}};
  switch (src) {
    case Source::Cmdline:
      args.push_back("--" + name + "=" + value);
      break;
    case Source::Environ: {
      std::string var = name;
      for (char& c : var) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
      env.push_back("QV_" + var + "=" + value);
      break;
    }
    case Source::Cfgfile:
      std::ofstream(conf) << "{\"" << name << "\": \"" << value << "\"}";
      env[0] = "QV_CONFIG_FILE=" + conf.string();
      break;
    case Source::Awsps:
      args.push_back("--parameter-store-prefix=/qv");
      out.cfg.MakeParameterStore = [one]() -> Result<std::unique_ptr<config::ParameterStore>> {
        return std::unique_ptr<config::ParameterStore>(std::make_unique<FixedStore>(one));
      };
      break;
    case Source::API:
      break;
  }
  auto parsed = configInit(out.cfg, out.s, config::Sources{args, env});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  if (src == Source::API) {
    StoredConfig api(one);
    FetchStoredConfig(api, out.s, out.cfg);
  }
}

TEST(OptionLimits, OneRangeTableOverEverySource) {
  const auto conf = std::filesystem::temp_directory_path() /
                    ("qv-limits-sources-" + std::to_string(::getpid()) + ".conf");
  const std::string sketchMax = std::to_string(SketchMaxSlots());
  const std::string sketchOver = std::to_string(SketchMaxSlots() + 1);
  const std::string rateMax =
      strconv::FormatFloat(std::floor(static_cast<double>(SketchMaxSlots()) / 120));
  struct Case {
    std::string option, value;
    bool accepted;
  };
  const Case cases[] = {
      {"max-conn", "-5", false},
      {"max-conn", "10000000", true},
      {"digest-queue-size", "1099511627776", false},
      {"max-query-slots", "0", false},
      {"max-sample-slots", "2000000", false},
      {"max-sample-slots", sketchOver, false},
      {"max-sample-slots", sketchMax, true},
      {"max-tag-slots", "100000000", false},
      {"max-tag-slots", sketchMax, true},
      {"sample-rate-limit", sketchOver, false},
      {"sample-rate-limit", "-1", false},
      {"sample-rate-limit", "0", true},
      {"max-avg-digest-rate", "9000", false},
      {"max-avg-digest-rate", "NaN", false},
      {"max-avg-digest-rate", rateMax, true},
  };
  const std::pair<Source, std::string> sources[] = {{Source::Cmdline, "cmdline"},
                                                    {Source::Environ, "environ"},
                                                    {Source::Cfgfile, "cfgfile"},
                                                    {Source::Awsps, "awsps"},
                                                    {Source::API, "api"}};
  for (const Case& c : cases) {
    for (const auto& [src, srcName] : sources) {
      SCOPED_TRACE(c.option + "=" + c.value + " from " + srcName);
      CapturedLog log;
      Loaded l;
      std::string defaultText;
      {
        Settings fresh;
        config::Config other;
        ASSERT_TRUE(configInit(other, fresh, config::Sources{{}, {"QV_CONFIG_FILE="}}));
        defaultText = other.CurrentConfig()[c.option].Value;
      }
      load(l, src, c.option, c.value, conf);
      auto st = CheckLimits(l.s, l.cfg);
      const std::string refusal = "for " + c.option + " (from " + srcName + ")";
      const bool remote = src == Source::Awsps || src == Source::API;
      if (c.accepted) {
        EXPECT_TRUE(st.has_value()) << st.error();
        EXPECT_EQ(l.cfg.SourceOf(c.option), srcName);
      } else if (!remote) {
        // A local value out of range ends the start, naming the source.
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().find(refusal), std::string::npos) << st.error();
      } else {
        // A remote one is refused as it is applied: a warning names the source, and the
        // option keeps what the other sources left (here its default).
        EXPECT_TRUE(st.has_value()) << st.error();
        EXPECT_TRUE(log.Has(refusal)) << testing::PrintToString(log.lines);
        EXPECT_EQ(l.cfg.CurrentConfig()[c.option].Value, defaultText);
        EXPECT_EQ(l.cfg.SourceOf(c.option), "");
      }
    }
  }
  std::filesystem::remove(conf);
}

TEST(OptionLimits, WrongTypedRemoteValuesAreWarnedAbout) {
  const auto conf = std::filesystem::temp_directory_path() / "unused.conf";
  for (Source src : {Source::Awsps, Source::API}) {
    CapturedLog log;
    Loaded l;
    load(l, src, "max-conn", "true", conf);
    EXPECT_EQ(l.s.MaxConn, 4000);
    const std::string name = src == Source::API ? "api" : "awsps";
    EXPECT_TRUE(log.Has("option max-conn from " + name + ": invalid value \"true\""))
        << testing::PrintToString(log.lines);
  }
}

TEST(LocalOnlyOptions, RefusedFromTheStoreAndTheAPI) {
  const auto conf = std::filesystem::temp_directory_path() /
                    ("qv-local-only-" + std::to_string(::getpid()) + ".conf");
  const std::pair<std::string, std::string Settings::*> options[] = {
      {"pcap-helper", &Settings::PcapHelper},
      {"dump-file", &Settings::DumpFile},
      {"log-dir", &Settings::LogDir},
      {"lock-dir", &Settings::LockDir},
      {"run-dir", &Settings::RunDir},
      {"pid-dir", &Settings::PidDir},
      {"query-log", &Settings::QueryLog},
      {"metrics-agent-name", &Settings::MetricsAgentName},
      {"metrics-agent-user", &Settings::MetricsAgentUser}};
  for (const auto& [name, field] : options) {
    for (Source src : {Source::Awsps, Source::API, Source::Cfgfile}) {
      const std::string srcName = src == Source::API     ? "api"
                                  : src == Source::Awsps ? "awsps"
                                                         : "cfgfile";
      SCOPED_TRACE(name + " from " + srcName);
      CapturedLog log;
      Loaded l;
      const std::string before = l.s.*field;
      load(l, src, name, "/tmp/chosen-remotely", conf);
      if (src == Source::Cfgfile) {
        // The host's own files may name any of them.
        EXPECT_EQ(l.s.*field, "/tmp/chosen-remotely");
        continue;
      }
      EXPECT_EQ(l.s.*field, before);
      EXPECT_EQ(l.cfg.SourceOf(name), "");
      EXPECT_TRUE(log.Has("option " + name + " from " + srcName + " refused"))
          << testing::PrintToString(log.lines);
    }
  }
  std::filesystem::remove(conf);
}

// The ranges are what the sketches hold: every structure sized by one of these options
// can be made at the range's top, and one more slot is beyond what a sketch can be.
TEST(OptionLimits, SketchSizedOptionsHoldTheirWholeRange) {
  const uint64_t max = SketchMaxSlots();
  EXPECT_GE(max, 1000000u);                       // the default of max-tag-slots fits
  EXPECT_NO_THROW(sampling::LastSeen32{max});     // max-sample-slots, sample-rate-limit
  EXPECT_NO_THROW(sampling::SetByteSketch{max});  // max-tag-slots
  EXPECT_THROW(sampling::LastSeen32{max + 1}, std::length_error);
  // The tag-rate detector sizes its sketch by 2 x max-avg-digest-rate x 60.
  double topRate = 0;
  for (const auto& l : FloatOptionLimits())
    if (l.option == "max-avg-digest-rate") topRate = l.max;
  ASSERT_GT(topRate, 0);
  EXPECT_NO_THROW(sampling::TagRateDetector(7500, 60, topRate, 0));
  EXPECT_THROW(sampling::TagRateDetector(7500, 60, topRate + 1, 0), std::length_error);
}

}  // namespace
}  // namespace qv::agent
