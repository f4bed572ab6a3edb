// The configuration object: command line, environment, files, parameter store, outside
// sources, usage texts and the version options.
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qv::config {
namespace {

namespace fs = std::filesystem;

// A small option table of every kind, and a temporary directory for its files.
class ConfigTest : public testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the option table and its holders
  // start from their defaults here and no state passes between tests.
  void SetUp() override {
    // The process id and the test name in the path keep tests apart when several processes run
    // them at the same time.
    dir_ =
        fs::temp_directory_path() / ("qv-config-test-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    cfg.Name = "qv-test";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "A test agent.";
    cfg.EnvPrefix = "QV";
    // Points at a file that does not exist. A missing default is not an error, so a test that
    // names no file runs on the command line and environment it passes in, not on a file of the
    // host.
    cfg.ConfigFile = (dir_ / "missing-default.conf").string();
    cfg.Init();
    cfg.Add(&maxConn, "max-conn", "Track at most this many connections");
    cfg.Add(&logLevel, "log-level", "Logging level");
    cfg.Add(&hostID, "host-id", "Host");
    cfg.Add(&flag, "flag", "A switch");
    cfg.Add(&rate, "rate", "A rate");
    cfg.Add(&timeout, "timeout", "A time");
    cfg.Add(&token, "api-token", "The token");
    cfg.Add(&list, "list", "A list");
    // Registers the same holder a second time: "list" and "old-list" then count as one option with
    // one value and one source.
    cfg.Add(&list, "old-list", "DEPRECATED");
    cfg.Add(&choice, "choice", "A choice");
    // Hiding keeps the name out of the short usage text and the documentation JSON; it can still
    // be set, as the tests with --old-list do.
    cfg.Hide("old-list");
    cfg.MarkSensitive("api-token");
  }
  // Runs even when an ASSERT ended the test body early, so the files go away after a failure too.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a file below the test's folder and returns its full path. The temporary stream is
  // flushed and closed at the end of its statement, so the content is on disk before the path is
  // used. The name may hold a subfolder, but that folder must exist first: ofstream does not
  // create it. Content goes out by length, so a NUL byte inside it is kept.
  std::string file(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }

  // A FIFO with no writer: reading it would wait forever.
  std::string fifo(const std::string& name) {
    auto p = dir_ / name;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p.string();
  }

  // Parses with the given sources in place of the real ones. The arguments come without a program
  // name, and the environment is the list passed in. The result has three outcomes: an error,
  // success with no text (go on starting), or success with a text to print, as for --help.
  Result<std::optional<std::string>> parse(std::vector<std::string> args,
                                           std::vector<std::string> env = {}) {
    return cfg.Parse(Sources{std::move(args), std::move(env)});
  }

  fs::path dir_;
  Config cfg;
  // The values the holders have when they are added serve as the option defaults: 4000 is what the
  // tests expect where no source sets max-conn, and --log-level=4 counts as set to its default.
  int64_t maxConn = 4000;
  int64_t logLevel = 4;
  uint64_t hostID = 0;
  bool flag = false;
  double rate = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::string token;
  StringSlice list{"uuid"};
  // The names keep the order given here when the documentation JSON lists the choices: auto, true,
  // false.
  StringChoose choice{"auto", {{"auto", 0}, {"true", 1}, {"false", 2}}};
};

// Covers one or two dashes, "=" or a separate value, number notations, a repeated option and what
// ends the option list. In a repeat on the command line the last value wins, unlike between
// sources, where the earlier one stays.
TEST_F(ConfigTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t wantMaxConn;
    bool wantFlag;
  };
  // Integers take their base from the prefix: 0x10 is 16, a leading zero means octal, so 010 is 8,
  // and "_" may separate digits. Once parsing meets a positional argument, "-" or "--", the rest
  // is left alone, so -max-conn=5 behind it leaves 4000.
  const Case cases[] = {
      {{"-max-conn=5"}, 5, false},
      {{"--max-conn=5"}, 5, false},
      {{"-max-conn", "5"}, 5, false},
      {{"--max-conn", "5"}, 5, false},
      {{"--max-conn=0x10"}, 16, false},
      {{"--max-conn=010"}, 8, false},
      {{"--max-conn=1_000"}, 1000, false},
      {{"--max-conn=-1"}, -1, false},
      {{"--max-conn", "-1"}, -1, false},  // the next argument is the value, even with a dash
      {{"-max-conn=1", "-max-conn=2"}, 2, false},
      {{"-flag"}, 4000, true},
      {{"--flag=true"}, 4000, true},
      {{"-flag=0"}, 4000, false},
      // A standalone boolean takes no value: "false" is the first non-option, so it stops.
      {{"-flag", "false", "-max-conn=5"}, 4000, true},
      {{"positional", "-max-conn=5"}, 4000, false},
      {{"--", "-max-conn=5"}, 4000, false},
      {{"-", "-max-conn=5"}, 4000, false},
      {{"-flag", "--", "-max-conn=5"}, 4000, true},
  };
  for (const auto& c : cases) {
    // A new object per case, since an option set by one case would stay set for the next.
    Config fresh;
    int64_t mc = 4000;
    bool f = false;
    fresh.EnvPrefix = "QV";
    fresh.ConfigFile = (dir_ / "none").string();
    fresh.Init();
    fresh.Add(&mc, "max-conn", "");
    fresh.Add(&f, "flag", "");
    auto r = fresh.Parse(Sources{c.args, {}});
    // The operands after << are evaluated when the assertion fails and not otherwise, so r.error()
    // is not asked of a successful result.
    ASSERT_TRUE(r.has_value()) << c.args[0] << ": " << r.error();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(mc, c.wantMaxConn) << c.args[0];
    EXPECT_EQ(f, c.wantFlag) << c.args[0];
  }
}

// Compares whole messages, so any change of wording shows up here. The cases can share one cfg,
// because each must fail on its own command line whatever an earlier case has set.
TEST_F(ConfigTest, CommandLineErrors) {
  // The messages name an option with one dash and without its value, however it was typed:
  // --nope=1 is reported as -nope. Syntax errors repeat the argument as it stands. "-max-conn="
  // gives an empty value, which fails to parse, while "-max-conn" at the end gives none and needs
  // an argument. The twenty nines exceed the int64 maximum of 9223372036854775807, so they are out
  // of range and not a parse error. A duration needs its unit, so a bare 5 is refused.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-max-conn=abc"}, "invalid value \"abc\" for flag -max-conn: parse error"},
      {{"-max-conn="}, "invalid value \"\" for flag -max-conn: parse error"},
      {{"-max-conn=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-conn: value out of range"},
      {{"-host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"-flag=maybe"}, "invalid boolean value \"maybe\" for -flag: parse error"},
      {{"-rate=fast"}, "invalid value \"fast\" for flag -rate: parse error"},
      {{"-timeout=5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-list=,"}, "invalid value \",\" for flag -list: empty list"},
      {{"-choice=maybe"}, "invalid value \"maybe\" for flag -choice: value not allowed"},
      {{"-max-conn"}, "flag needs an argument: -max-conn"},
      {{"-flag", "-max-conn"}, "flag needs an argument: -max-conn"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, want] : cases) {
    auto r = parse(args);
    ASSERT_FALSE(r.has_value()) << args[0];
    EXPECT_EQ(r.error(), want);
  }
}

TEST_F(ConfigTest, EnvironmentFillsWhatTheCommandLineLeaves) {
  // The name is found by cutting off "QV_", lowering the rest and turning "_" into "-":
  // QV_MAX_CONN becomes max-conn. PATH lacks the prefix and is passed over.
  ASSERT_TRUE(parse({}, {"QV_MAX_CONN=100", "QV_LOG_LEVEL=6", "PATH=/bin"}));
  EXPECT_EQ(maxConn, 100);
  EXPECT_EQ(cfg.SourceOf("max-conn"), "environ");
  EXPECT_EQ(logLevel, 6);

  // Needs its own object: in cfg, max-conn already has a value from the environment, so it could
  // not show which source comes first.
  Config second;
  int64_t mc = 4000;
  second.EnvPrefix = "QV";
  second.ConfigFile = (dir_ / "none").string();
  second.Add(&mc, "max-conn", "");
  // Both sources name the option. The command line is applied first and the environment fills what
  // is still unset, so 50 stays and 100 is dropped.
  ASSERT_TRUE(second.Parse(Sources{{"--max-conn=50"}, {"QV_MAX_CONN=100"}}));
  EXPECT_EQ(mc, 50);
  EXPECT_EQ(second.SourceOf("max-conn"), "cmdline");
}

TEST_F(ConfigTest, EnvironmentNames) {
  struct Case {
    std::string entry;
    int64_t want;
  };
  // An entry is split at its first "=", so QV_MAX_CONN==5 gives the value "=5", which is no
  // integer and leaves 4000. Numbers follow the same notation as on the command line: 0x20 is 32.
  const Case cases[] = {
      {"QV_MAX_CONN=100", 100},  {"QV_Max_Conn=100", 100},  // the rest of the name is lowered
      {"qv_max_conn=100", 4000},                            // the prefix keeps its letters
      {"QVMAX_CONN=100", 4000},                             // the prefix needs its "_"
      {"QV_MAX_CONN", 4000},                                // no "="
      {"QV_MAX_CONN=abc", 4000},                            // a bad value is ignored
      {"QV_MAX_CONN==5", 4000},                             // the value is "=5"
      {"QV_MAX_CONN=0x20", 32},
  };
  for (const auto& c : cases) {
    Config fresh;
    int64_t mc = 4000;
    fresh.EnvPrefix = "QV";
    fresh.ConfigFile = (dir_ / "none").string();
    fresh.Add(&mc, "max-conn", "");
    // Each case also carries a name that no option declares, to show that such a name does not
    // make the parse fail.
    ASSERT_TRUE(fresh.Parse(Sources{{}, {c.entry, "QV_UNKNOWN_OPTION=1"}})) << c.entry;
    EXPECT_EQ(mc, c.want) << c.entry;
  }
}

TEST_F(ConfigTest, BadEnvironmentValueLeavesRoomForFiles) {
  auto f = file("a.conf", R"({"max-conn": 300})");
  // A value that does not parse must not mark the option as set. Otherwise the file's 300 could
  // not fill it and the default of 4000 would stay.
  ASSERT_TRUE(parse({"--config-file=" + f}, {"QV_MAX_CONN=abc"}));
  EXPECT_EQ(maxConn, 300);
  EXPECT_EQ(cfg.SourceOf("max-conn"), "cfgfile");
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsSign) {
  // Changed after SetUp has called Init, and still in effect: the prefix is checked when Parse
  // runs. A prefix with "=" could not match, since the name of an entry ends at the first "=".
  cfg.EnvPrefix = "Q=V";
  EXPECT_EQ(parse({}).error(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, ConfigFileValuesAndUnknownNames) {
  // The host-id is 2^64 - 1, which a double cannot hold exactly, so the number must reach the
  // option without passing through one. The other way round, 6.0 is accepted for an integer
  // because it has no fraction. An array fills a list, and "1m30s" is 60 + 30 = 90 seconds.
  auto f = file("a.conf", R"({"max-conn": 300, "not-declared": 1, "flag": true, "rate": 2.5,
      "timeout": "1m30s", "list": ["a", "b"], "host-id": 18446744073709551615,
      "log-level": 6.0})");
  ASSERT_TRUE(parse({"--config-file=" + f}));
  EXPECT_EQ(maxConn, 300);
  EXPECT_EQ(cfg.SourceOf("max-conn"), "cfgfile");
  EXPECT_TRUE(flag);
  EXPECT_EQ(rate, 2.5);
  EXPECT_EQ(timeout, std::chrono::seconds(90));
  EXPECT_EQ(list.String(), "a,b");
  EXPECT_EQ(hostID, 18446744073709551615ULL);
  EXPECT_EQ(logLevel, 6);
}

TEST_F(ConfigTest, FirstFileWinsAndEarlierSourcesWin) {
  auto a = file("a.conf", R"({"log-level": 5, "rate": 3})");
  auto b = file("b.conf", R"({"log-level": 2, "max-conn": 7, "rate": 9})");
  // The file list is split at commas. log-level is in both files and keeps the 5 of the first,
  // max-conn is in the second alone and gets 7, and rate stays at 4, since the command line was
  // applied before either file.
  ASSERT_TRUE(parse({"--config-file=" + a + "," + b, "--rate=4"}));
  EXPECT_EQ(logLevel, 5);
  EXPECT_EQ(maxConn, 7);
  EXPECT_EQ(rate, 4);
  EXPECT_EQ(cfg.SourceOf("rate"), "cmdline");
}

TEST_F(ConfigTest, TwoNamesOfOneHolderAreOneOption) {
  auto f = file("a.conf", R"({"list": "from-file"})");
  // Three sources name the list, one of them by its old name. --old-list sets the shared holder
  // first, so QV_LIST and the file's "list" find it set and are skipped, and both names report
  // cmdline.
  ASSERT_TRUE(parse({"--config-file=" + f, "--old-list=from-cmdline"}, {"QV_LIST=from-env"}));
  EXPECT_EQ(list.String(), "from-cmdline");
  EXPECT_EQ(cfg.SourceOf("list"), "cmdline");
  EXPECT_EQ(cfg.SourceOf("old-list"), "cmdline");
  // A value skipped because the option is already set is not an error, so the call succeeds and
  // changes nothing.
  EXPECT_TRUE(cfg.SetMultipleWithSource("api", {{"list", "from-api"}}));
  EXPECT_EQ(list.String(), "from-cmdline");
}

TEST_F(ConfigTest, ConfigFileErrors) {
  const auto missing = (dir_ / "missing.json").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string wantError;  // empty: parse succeeds
  };
  // The file() and fifo() calls run while this table is built, so the files exist before the first
  // case is parsed. The text {"max-conn":10} takes offsets 0 to 14, which puts the NUL at 15.
  // big.conf is two bytes over the limit, and fits.conf, 2 + (limit - 2) bytes, is exactly at it
  // and accepted. A top-level null counts as an empty configuration, an array does not. Brackets
  // inside a string do not count as nesting, so a hundred of them pass a limit of 32 levels.
  const Case cases[] = {
      {{"--config-file=" + missing}, {}, "open " + missing + ": No such file or directory"},
      {{}, {"QV_CONFIG_FILE=" + missing}, "open " + missing + ": No such file or directory"},
      {{"--config-file=" + missing, "--config-file-strict=false"}, {}, ""},
      {{}, {}, ""},  // the default list may be missing
      {{"--config-file=" + file("bad.conf", "{\"max-conn\": ")}, {}, "parse error"},
      {{"--config-file=" + file("empty.conf", "")}, {}, "parse error"},
      {{"--config-file=" + file("array.conf", "[1]")}, {}, "not an object"},
      {{"--config-file=" + file("value.conf", R"({"max-conn": "many"})")}, {}, "parse error"},
      {{"--config-file=" + file("choice.conf", R"({"choice": "x"})")}, {}, "value not allowed"},
      {{"--config-file=" + file("null.conf", "null")}, {}, ""},
      // Exactly one JSON value: nothing may follow it, not even after a NUL byte.
      {{"--config-file=" + file("trailing.conf", R"({"max-conn":10} x)")}, {}, "parse error"},
      {{"--config-file=" + file("nul.conf", std::string(R"({"max-conn":10})") + '\0' + "junk")},
       {},
       "NUL byte at offset 15"},
      // Only regular files of a sane size: a device never ends, a FIFO may never open.
      {{"--config-file=/dev/zero"}, {}, "/dev/zero: not a regular file"},
      {{"--config-file=" + fifo("pipe.conf")}, {}, "pipe.conf: not a regular file"},
      {{"--config-file=" + file("big.conf", "{}" + std::string(kMaxConfigFileSize, ' '))},
       {},
       "larger than the limit of 1048576 bytes"},
      {{"--config-file=" + file("fits.conf", "{}" + std::string(kMaxConfigFileSize - 2, ' '))},
       {},
       ""},
      // Decoding and printing recurse per level: a deep file is refused before either.
      {{"--config-file=" + file("deep.conf", R"({"max-conn": )" + std::string(100000, '[') +
                                                 std::string(100000, ']') + "}")},
       {},
       "deep.conf: JSON nested deeper than 32 levels"},
      {{"--config-file=" +
        file("brackets.conf", R"({"max-conn": 7, "x": ")" + std::string(100, '[') + "\"}")},
       {},
       ""},
  };
  for (const auto& c : cases) {
    Config fresh;
    int64_t mc = 4000;
    StringChoose ch{"auto", {{"auto", 0}}};
    fresh.EnvPrefix = "QV";
    // The default is the same path that the first two cases name. They fail and the case without
    // sources passes, so strictness depends on the option having been given, not on its value
    // differing from the default.
    fresh.ConfigFile = missing;
    fresh.Add(&mc, "max-conn", "");
    fresh.Add(&ch, "choice", "");
    auto r = fresh.Parse(Sources{c.args, c.env});
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.wantError;
      // Looks for a part of the message, since the path in front of it changes with the process
      // id.
      EXPECT_NE(r.error().find(c.wantError), std::string::npos) << r.error();
    }
  }
}

TEST_F(ConfigTest, VersionAndHelpFromAnySource) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fileContent;
    std::string wantPrefix;
  };
  // With two of these options the order of precedence decides, not the last one given: the version
  // comes before the help, and the JSON help before the plain one. The build version is not set
  // here, so its output is a bare newline.
  const Case cases[] = {
      {{"--version"}, {}, "", "qv-test version 1.2.3\n"},
      {{}, {"QV_VERSION=true"}, "", "qv-test version 1.2.3\n"},
      {{}, {}, R"({"version": true})", "qv-test version 1.2.3\n"},
      {{"--build-version"}, {}, "", "\n"},
      {{"--help"}, {}, "", "qv-test is A test agent.\n\n"},
      {{"-h"}, {}, "", "qv-test is A test agent.\n\n"},
      {{}, {}, R"({"help": true})", "qv-test is A test agent.\n\n"},
      {{"--help-json"}, {}, "", "{\"name\":\"qv-test\""},
      {{"--help", "--help-json"}, {}, "", "{\"name\""},
      {{"--version", "--help"}, {}, "", "qv-test version"},
  };
  for (const auto& c : cases) {
    // Init is not called, yet --version and --help are known, so Parse must provide the built-in
    // options by itself.
    Config fresh;
    fresh.Name = "qv-test";
    fresh.Version = "1.2.3";
    fresh.Synopsis = "A test agent.";
    fresh.EnvPrefix = "QV";
    // An empty content means no file. The others reuse one name, which works because opening the
    // stream truncates the old content and each case is parsed before the next one writes.
    fresh.ConfigFile =
        c.fileContent.empty() ? (dir_ / "none").string() : file("info.conf", c.fileContent);
    auto r = fresh.Parse(Sources{c.args, c.env});
    ASSERT_TRUE(r.has_value()) << r.error();
    // The outer result says the parse succeeded, the inner optional that there is a text to print.
    // Both must hold before the text is read.
    ASSERT_TRUE(r->has_value()) << c.wantPrefix;
    EXPECT_TRUE((*r)->starts_with(c.wantPrefix)) << **r;
  }
}

// IsSet tells whether an option was given, and SourceOf whether a command line value also differs
// from the default. A caller that needs the first must not test for an empty source.
TEST_F(ConfigTest, CommandLineSourceOnlyForChangedValues) {
  ASSERT_TRUE(parse({"--max-conn=50", "--log-level=4"}));
  EXPECT_EQ(cfg.SourceOf("max-conn"), "cmdline");
  EXPECT_EQ(cfg.SourceOf("log-level"), "");  // set to its default
  EXPECT_TRUE(cfg.IsSet("log-level"));
}

using Calls = std::vector<std::pair<std::string, std::string>>;

// The parameter store stand-in answers from a fixed map of path -> pages and records
// what was asked in a log that outlives it.
class FakeStore : public ParameterStore {
 public:
  // Keeps a reference to the log, so the log must outlive the store. The tests own it, since the
  // store belongs to the configuration and may be gone when they look.
  explicit FakeStore(Calls& log) : calls(log) {}
  // The pages of each path in the order they are served; a token is the index of the next page in
  // decimal.
  std::map<std::string, std::vector<ParameterPage>> pages;
  Calls& calls;
  // When not empty, each request fails with this text.
  std::string failWith;

  // Logs the request before anything can fail, so failed requests are recorded too. An empty token
  // asks for page 0, "1" for the second page; an index past the end or an unknown path gives an
  // empty page. The token must be a number, because stoul throws on other text.
  Result<ParameterPage> GetParametersByPath(const std::string& path,
                                            const std::string& nextToken) override {
    calls.emplace_back(path, nextToken);
    if (!failWith.empty()) return Err(failWith);
    // Bounds the paging: a caller that does not notice a repeated token gets an error on its 21st
    // request and the test fails, where it would otherwise loop forever.
    if (calls.size() > 20) return Err("too many calls");
    auto& p = pages[path];
    size_t i = nextToken.empty() ? 0 : std::stoul(nextToken);
    return i < p.size() ? p[i] : ParameterPage{};
  }
};

TEST_F(ConfigTest, ParameterStoreFillsLastAndPagesUntilTheTokenRepeats) {
  Calls calls;
  cfg.MakeParameterStore = [&]() -> Result<std::unique_ptr<ParameterStore>> {
    auto s = std::make_unique<FakeStore>(calls);
    // "/qv" is asked for as "/qv/". The first request has no token and returns "1", the second
    // returns "2", and the third returns "2" again, the token just sent, so paging stops after
    // three requests. "/qv/" itself leaves no name behind the prefix. "flag" has four characters,
    // as many as the prefix, and is skipped; "timeout" is longer and taken whole.
    s->pages["/qv/"] = {
        {{{"/qv/max-conn", "12"}, {"/qv/", "x"}, {"/qv/log-level", "2"}}, "1"},
        {{{"/qv/max-conn", "13"}, {"flag", "true"}, {"timeout", "2s"}, {"/qv/version", "true"}},
         "2"},
        {{{"/qv/rate", std::nullopt}}, "2"},  // the same token again ends the paging
    };
    // An empty token ends the paging, so this prefix takes one request.
    s->pages["/other/"] = {{{{"/other/api-token", "secret"}}, ""}};
    return std::unique_ptr<ParameterStore>(std::move(s));
  };
  auto r = parse({"--parameter-store-prefix=/qv,/other/", "--log-level=5"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());  // version from the store does not print the version
  EXPECT_EQ(calls, (Calls{{"/qv/", ""}, {"/qv/", "1"}, {"/qv/", "2"}, {"/other/", ""}}));
  EXPECT_EQ(maxConn, 12);  // the first value found wins
  EXPECT_EQ(cfg.SourceOf("max-conn"), "awsps");
  EXPECT_EQ(logLevel, 5);
  EXPECT_FALSE(flag);                           // a name no longer than the prefix is skipped
  EXPECT_EQ(timeout, std::chrono::seconds(2));  // a name outside the prefix is used whole
  EXPECT_EQ(token, "secret");
  EXPECT_EQ(cfg.SourceOf("rate"), "");  // a missing value is empty, which a float refuses
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  // No factory is set yet, so a prefix alone is enough to fail. The next step shows that a factory
  // returning a null store gives the same message.
  EXPECT_EQ(parse({"--parameter-store-prefix=/qv"}).error(), "failed to create ssm client");

  cfg.MakeParameterStore = [] { return Result<std::unique_ptr<ParameterStore>>(nullptr); };
  EXPECT_EQ(parse({"--parameter-store-prefix=/qv"}).error(), "failed to create ssm client");

  // When the factory reports an error of its own, that text is passed on unchanged.
  cfg.MakeParameterStore = [] { return Result<std::unique_ptr<ParameterStore>>(Err("no region")); };
  EXPECT_EQ(parse({"--parameter-store-prefix=/qv"}).error(), "no region");

  Calls calls;
  cfg.MakeParameterStore = [&]() -> Result<std::unique_ptr<ParameterStore>> {
    auto s = std::make_unique<FakeStore>(calls);
    s->failWith = "AccessDenied";
    return std::unique_ptr<ParameterStore>(std::move(s));
  };
  // Here the store is created and the first request fails. The request's error ends the parse, and
  // ParameterStoreFailed then lets a caller tell this failure from others.
  EXPECT_EQ(parse({}, {"QV_PARAMETER_STORE_PREFIX=/qv"}).error(), "AccessDenied");
  EXPECT_TRUE(cfg.ParameterStoreFailed());
}

TEST_F(ConfigTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  ASSERT_TRUE(parse({"--max-conn=50"}));
  // One call with four outcomes: max-conn is already set and skipped, log-level is filled, "bad"
  // is no number, and "unknown" is not declared. The call returns an error but still applies what
  // it can, so an error does not mean that nothing changed.
  auto st = cfg.SetMultipleWithSource(
      "api", {{"max-conn", "60"}, {"log-level", "6"}, {"rate", "bad"}, {"unknown", "1"}});
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(maxConn, 50);
  EXPECT_EQ(cfg.SourceOf("max-conn"), "cmdline");
  EXPECT_EQ(logLevel, 6);
  EXPECT_EQ(cfg.SourceOf("log-level"), "api");
  EXPECT_EQ(rate, 1);
  EXPECT_EQ(cfg.SourceOf("rate"), "");
  EXPECT_TRUE(cfg.SetMultipleWithSource("api", {}));
}

TEST_F(ConfigTest, CurrentConfigReportsValueSourceAndSecrecy) {
  ASSERT_TRUE(parse({"--api-token=abc", "--old-list=x,y"}, {"QV_TIMEOUT=1h"}));
  // Value holds the plain text even for a sensitive option; whoever shows it must look at
  // Sensitive first. operator[] on a map adds a missing name with empty fields, so the presence of
  // config-file is checked with contains.
  auto cur = cfg.CurrentConfig();
  EXPECT_EQ(cur["api-token"].Value, "abc");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Source, "cmdline");
  // Durations are printed with the smaller units filled in, so a value given as 1h reads back as
  // 1h0m0s.
  EXPECT_EQ(cur["timeout"].Value, "1h0m0s");
  EXPECT_EQ(cur["timeout"].Source, "environ");
  EXPECT_FALSE(cur["timeout"].Sensitive);
  EXPECT_EQ(cur["list"].Value, "x,y");  // shares its holder with old-list
  EXPECT_EQ(cur["rate"].Value, "1");
  EXPECT_EQ(cur["rate"].Source, "");
  EXPECT_TRUE(cur.contains("config-file"));
}

// Pins the usage output character by character, including padding and order. Any new built-in
// option that is not hidden changes these texts.
TEST(ConfigUsage, ExactTexts) {
  Config cfg;
  std::string path = "/tmp/x";
  // The quote inside the value checks escaping, in the plain text as well as in the JSON.
  std::string secret = "s3cr\"t";
  bool on = true;
  std::chrono::nanoseconds d = std::chrono::hours(1);
  cfg.Name = "tool";
  cfg.Version = "0.1";
  cfg.Synopsis = "Does <things> & more.";
  cfg.ConfigFile = "/etc/tool.conf";
  // No Parse follows in this test, so Init has to add the built-in options that the expected text
  // lists.
  cfg.Init();
  cfg.Add(&path, "a-path", "Where <it> goes & stays");
  cfg.Add(&on, "enable-the-very-long-option", "Long one");
  cfg.Add(&d, "d", "Duration");
  cfg.Add(&secret, "token", "Secret");
  cfg.Add(&on, "zz-hidden", "Hidden one");
  cfg.Hide("zz-hidden");
  cfg.MarkSensitive("token");

  // Options are sorted by name and descriptions start after 31 characters. The config-file entry
  // is 2 + 13 + 16 = 31 characters long, leaving no room for a space, so its description moves to
  // the next line; config-file-strict takes 28 and is padded with three spaces. In the second
  // table a sensitive value is replaced by a marker.
  EXPECT_EQ(cfg.Usage(false),
            "tool is Does <things> & more.\n"
            "\n"
            "  -a-path=\"/tmp/x\"             Where <it> goes & stays\n"
            "  -config-file=\"/etc/tool.conf\"\n"
            "                               Read configuration from this array of files\n"
            "  -config-file-strict=\"true\"   Return an error if any of config-file files don't "
            "exist or can't be read from\n"
            "  -d=\"1h0m0s\"                  Duration\n"
            "  -enable-the-very-long-option=\"true\"\n"
            "                               Long one\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -token=\"s3cr\\\"t\"             Secret\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -a-path                      \"/tmp/x\"\n"
            "  -config-file                 \"/etc/tool.conf\"\n"
            "  -config-file-strict          \"true\"\n"
            "  -d                           \"1h0m0s\"\n"
            "  -enable-the-very-long-option \"true\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -token                       \"<sensitive>\"\n"
            "  -version                     \"false\"\n");

  // With true the hidden options appear as well: the built-in h and build-version, and the one
  // hidden above.
  std::string all = cfg.Usage(true);
  for (const char* hidden : {"  -h=\"false\"", "  -build-version=\"false\"",
                             "  -zz-hidden=\"true\"", "  -zz-hidden                   \"true\"\n"})
    EXPECT_NE(all.find(hidden), std::string::npos) << hidden;

  EXPECT_EQ(
      cfg.UsageJSON(),
      R"({"name":"tool","version":"0.1","synopsis":"Does <things> & more.",)"
      R"("buildVersion":"","options":[)"
      R"({"name":"a-path","description":"Where <it> goes & stays","default":"/tmp/x"},)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/tool.conf"},)"
      R"({"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},)"
      R"({"name":"d","description":"Duration","default":"1h0m0s"},)"
      R"({"name":"enable-the-very-long-option","description":"Long one","default":"true"},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"token","description":"Secret","default":"s3cr\"t"},)"
      R"({"name":"version","description":"Show version and exit","default":"false"}]})"
      "\n");

  // An empty synopsis drops its key altogether, unlike buildVersion, which stays in the output as
  // an empty string.
  cfg.Synopsis.clear();
  EXPECT_EQ(cfg.UsageJSON().find("synopsis"), std::string::npos);
}

TEST_F(ConfigTest, FileErrorsNameFileKeyAndValueButNeverASecret) {
  const auto bad = file("bad-value.conf", R"({"max-conn": "lots"})");
  auto r = parse({"--config-file=" + bad});
  ASSERT_FALSE(r.has_value());
  // Finding the text at position 0 means the message starts with it. The reason after the last
  // colon is left open.
  EXPECT_EQ(r.error().find(bad + ": invalid value \"lots\" for key \"max-conn\": "), 0u)
      << r.error();

  const auto json = file("bad-json.conf", "{\"max-conn\": ");
  r = parse({"--config-file=" + json});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find(json + ": "), 0u) << r.error();

  // A secret's value stays out of the message even when it is what failed.
  Config fresh;
  // An integer option, so that "12x34" fails to parse and the error path has a secret to leave
  // out.
  int64_t secretNumber = 0;
  fresh.EnvPrefix = "QV";
  fresh.Add(&secretNumber, "pin", "");
  fresh.MarkSensitive("pin");
  r = fresh.Parse(Sources{{"--config-file=" + file("pin.conf", R"({"pin": "12x34"})")}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("12x34"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("<sensitive>"), std::string::npos) << r.error();
}

TEST_F(ConfigTest, NoticesOfUnknownNamesProblemsOfBadEnvironmentValues) {
  const auto conf = file("notice.conf", R"({"max-conn": 7, "other-agents-key": 1, "max-con": 2})");
  // QV_LOG_LEVL and "max-con" are each one letter short of a real name and get a suggestion. QV_ZZ
  // resembles no option and is passed over silently, while an unknown key in a file is reported
  // even without a near match. QV_RATE names a real option with a bad value, which makes it a
  // problem and not a notice.
  ASSERT_TRUE(parse({"--config-file=" + conf},
                    {"QV_RATE=fast", "QV_API_TOKEN=t0k", "QV_ZZ=1", "QV_LOG_LEVL=2"}));
  EXPECT_EQ(cfg.Notices(),
            (std::vector<std::string>{
                "environment QV_LOG_LEVL: no such option (did you mean QV_LOG_LEVEL?)",
                conf + ": unknown key \"max-con\" (ignored; did you mean \"max-conn\"?)",
                conf + ": unknown key \"other-agents-key\" (ignored)"}));
  EXPECT_EQ(cfg.Problems(),
            (std::vector<std::string>{
                "environment QV_RATE: invalid value \"fast\": parse error (ignored)"}));
  EXPECT_EQ(maxConn, 7);
}

// The env-file reads as systemd's EnvironmentFile= does; the process environment wins
// over it, and a name in it that no option declares is a problem naming the nearest one.
TEST_F(ConfigTest, EnvFileFillsTheEnvironmentSource) {
  // Spaces around the name and the value are dropped, then the quotes are removed and \" inside
  // double quotes becomes ", which gives t0k "x" for the token. HTTPS_PROXY lacks the prefix, so
  // it causes no problem entry.
  const auto envFile = file("agent.env",
                            "# written by the package\n"
                            "; another comment\n"
                            "\n"
                            "QV_HOST_ID=42\n"
                            "  QV_API_TOKEN = \"t0k \\\"x\\\"\"  \n"
                            "QV_LIST='a,b'\n"
                            "QV_MAX_CONN=9\n"
                            "QV_MAX_CONS=3\n"
                            "HTTPS_PROXY=http://127.0.0.1:1\n");
  // This option is not built in: a program offers it by adding the EnvFile field under a name of
  // its choice.
  cfg.Add(&cfg.EnvFile, "env-file", "Environment file");
  ASSERT_TRUE(parse({"--env-file=" + envFile}, {"QV_MAX_CONN=5"}));
  EXPECT_EQ(hostID, 42u);
  EXPECT_EQ(token, "t0k \"x\"");
  EXPECT_EQ(list.String(), "a,b");
  EXPECT_EQ(maxConn, 5);
  // Values from the file report the same source as the process environment.
  EXPECT_EQ(cfg.SourceOf("host-id"), kSourceEnviron);
  EXPECT_EQ(
      cfg.Problems(),
      (std::vector<std::string>{"environment file " + envFile +
                                ": QV_MAX_CONS names no option (did you mean QV_MAX_CONN?)"}));

  struct Case {
    std::string content;
    std::string want;  // part of the error
  };
  const Case bad[] = {
      {"QV_HOST_ID\n", "line 1: \"QV_HOST_ID\" is not a NAME=VALUE line"},
      {"# ok\nexport QV_HOST_ID=1\n", "line 2: \"export QV_HOST_ID=1\" is not a NAME=VALUE line"},
      {"=1\n", "line 1"},
  };
  for (const auto& c : bad) {
    Config other;
    other.EnvPrefix = "QV";
    // Without a default configuration file, an error can come from the environment file alone.
    other.ConfigFile = "";
    other.Init();
    other.Add(&other.EnvFile, "env-file", "");
    auto r = other.Parse(Sources{{"--env-file=" + file("bad.env", c.content)}, {}});
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
  // An environment file that is named but cannot be opened stops the parse, and the error names
  // it.
  Config missing;
  missing.Init();
  missing.Add(&missing.EnvFile, "env-file", "");
  auto r = missing.Parse(Sources{{"--env-file=" + (dir_ / "none.env").string()}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("none.env"), std::string::npos) << r.error();
}

// A file's drop-in folder is read after it in name order, the later file winning; only
// "*.json" files count, comments are accepted and duplicate keys are problems.
TEST_F(ConfigTest, DropInFolderLaterNameWinsCommentsAndDuplicates) {
  // The brackets inside the block comment check that comments do not disturb the reading of the
  // structure.
  const auto main = file("agent.conf", R"({
    // the packaged defaults
    "max-conn": 1, "log-level": 1, "rate": 1, "flag": false /* off { [ */
  })");
  // The folder takes the file's name with its extension replaced: agent.conf goes with agent.d. It
  // must exist before file() writes into it.
  fs::create_directories(dir_ / "agent.d");
  // Written out of name order, so that a result that depends on creation order would show.
  // log-level goes from 1 in the main file over 10 to 20. max-conn stops at 10, since 20-site.json
  // does not name it and the .txt file with 30 does not count.
  file("agent.d/20-site.json", R"({"log-level": 20, "rate": 20, "rate": 21})");
  file("agent.d/10-base.json", "// base\n{\"log-level\": 10, \"max-conn\": 10}");
  file("agent.d/30-note.txt", R"({"max-conn": 30})");
  file("agent.d/05-nested.json", R"({"list": ["x", "y"], "a": {"k": 1, "k": 2}})");
  ASSERT_TRUE(parse({"--config-file=" + main, "--rate=2.5"}));
  EXPECT_EQ(maxConn, 10);
  EXPECT_EQ(logLevel, 20);
  EXPECT_EQ(rate, 2.5);  // the command line still wins
  EXPECT_EQ(list.String(), "x,y");
  EXPECT_FALSE(flag);
  EXPECT_EQ(cfg.SourceOf("max-conn"), kSourceCfgfile);
  const std::string d = (dir_ / "agent.d").string();
  // The later name is reported first, which fits filling from the last file back to the first with
  // the first value found kept. A duplicate is noticed inside a nested object too, even below a
  // key that no option declares.
  EXPECT_EQ(cfg.Problems(),
            (std::vector<std::string>{
                d + "/20-site.json: key \"rate\" appears more than once (the last one is used)",
                d + "/05-nested.json: key \"k\" appears more than once (the last one is used)"}));

  // A drop-in that does not decode stops the start as the main file would.
  file("agent.d/40-broken.json", "{\"max-conn\": ");
  auto r = parse({"--config-file=" + main});
  ASSERT_FALSE(r.has_value());
  // The error must name the drop-in at fault and not the main file given on the command line.
  EXPECT_NE(r.error().find("40-broken.json"), std::string::npos) << r.error();
}

TEST_F(ConfigTest, DocumentationJSONCarriesKindsChoicesAndGroups) {
  // Assigns options that are already declared to a heading. An option in no group gets no "group"
  // key, as the object for "choice" shows.
  cfg.Group("Limits", {"max-conn", "flag"});
  ASSERT_TRUE(parse({}));
  auto doc = cfg.DocumentationJSON();
  EXPECT_NE(
      doc.find(
          R"({"name":"choice","description":"A choice","default":"auto","kind":"value","choices":["auto","true","false"]})"),
      std::string::npos)
      << doc;
  EXPECT_NE(
      doc.find(
          R"("name":"flag","description":"A switch","default":"false","kind":"bool","group":"Limits")"),
      std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("groups":["Limits"])"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("old-list"), std::string::npos);  // hidden, as in --help
  EXPECT_EQ(doc.find("usage-json"), std::string::npos);
  // Asking by option returns the text through Parse, as --help does. It must equal the text taken
  // before, so setting usage-json leaves the documentation unchanged.
  auto text = parse({"--usage-json"});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, doc);
}

}  // namespace
}  // namespace qv::config
