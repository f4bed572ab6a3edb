/*
 * Checks which lines the log operations write, how they are decorated and where they end up. Most
 * tests use a fixture that installs an in-memory output, run an operation, then compare the
 * captured lines once the time prefix is stripped. The level and the output belong to the whole
 * process, so the fixture sets both before each test and restores standard error and INFO
 * afterwards. Tests of file output write to a temporary directory and switch back to standard
 * error before deleting it. Operations that end the process run in death-test children.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::log {
namespace {

namespace fs = std::filesystem;

// Shared by the fixture and the output it installs, so the lines stay readable after the logger
// has dropped that output. Hold mu for any access to lines.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  // Each call adds one entry, so a log line handed over in two pieces would show up as two lines
  // and fail the comparisons.
  Status Write(std::string_view line) override {
    std::lock_guard lock(c_->mu);
    c_->lines.emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<Captured> c_;
};

// The group captures the stamp without the space after it. Consume with no target just strips the
// prefix, while PartialMatch can extract the stamp.
const RE2 kPrefix(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) )");

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLevel(INFO);
    UseOutput(std::make_unique<CaptureOutput>(cap));
  }
  void TearDown() override {
    UseStderr();
    SetLevel(INFO);
  }

  // The captured lines with their date/time prefix checked and removed.
  std::vector<std::string> Bodies() {
    // Reading also empties the store, so each call returns only what was written since the one
    // before. That lets one test check several operations in turn.
    std::lock_guard lock(cap->mu);
    std::vector<std::string> out;
    for (std::string line : cap->lines) {
      re2::StringPiece rest(line);
      // EXPECT is needed here because ASSERT returns without a value and would not compile in this
      // function. A line with a bad prefix is reported and kept whole.
      EXPECT_TRUE(RE2::Consume(&rest, kPrefix)) << line;
      out.emplace_back(rest.data(), rest.size());
    }
    cap->lines.clear();
    return out;
  }
  static std::string Pid(std::string text) {
    // Expected texts hold "{pid}" as a marker, since the process id is known only at run time.
    // Only the first marker is replaced; 5 is its length.
    auto at = text.find("{pid}");
    if (at != std::string::npos) text.replace(at, 5, std::to_string(getpid()));
    return text;
  }

  std::shared_ptr<Captured> cap = std::make_shared<Captured>();
};

TEST(LogLevelName, NamesAndUnknown) {
  const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                         "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  // Valid levels run from 0 to 7, and the checks below take the nearest number on each side.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), names[i]);
  EXPECT_EQ(LevelName(-1), "UNKNOWN");
  EXPECT_EQ(LevelName(8), "UNKNOWN");
}

// A line is written when its level number is not above the set level. The pid depends on the set
// level and not on the line's own: Warnf has none at WARN but gets one at INFO.
TEST_F(LogTest, LevelGatesAndDecoratesEachOperation) {
  struct Case {
    const char* name;
    int level;
    std::function<void()> call;
    const char* want;  // nullptr: nothing written
  };
  const Case cases[] = {
      {"Printf below INFO", WARN, [] { Printf("hello {}", 1); }, nullptr},
      {"Warnf at WARN has no pid", WARN, [] { Warnf("careful {}", 2); }, "[WARN] careful 2\n"},
      {"Printf at INFO", INFO, [] { Printf("checkin OK for process {}", 4321); },
       "[INFO] pid[{pid}] checkin OK for process 4321\n"},
      {"Warnf at INFO has pid", INFO, [] { Warnf("w"); }, "[WARN] pid[{pid}] w\n"},
      {"Debugf at INFO", INFO, [] { Debugf("d"); }, nullptr},
      {"Debugf at DEBUG", DEBUG, [] { Debugf("d{}", 1); }, "[DEBUG] pid[{pid}] d1\n"},
      {"Writef above level", INFO, [] { Writef(VERBOSE, "v"); }, nullptr},
      {"Writef VERBOSE", VERBOSE, [] { Writef(VERBOSE, "v"); }, "[VERBOSE] pid[{pid}] v\n"},
      {"Writef ERROR at ERROR", ERROR, [] { Writef(ERROR, "e"); }, "[ERROR] e\n"},
      {"DISABLED writes nothing", DISABLED, [] { Writef(FATAL, "f"); }, nullptr},
      {"newline not doubled", INFO, [] { Printf("ends\n"); }, "[INFO] pid[{pid}] ends\n"},
      {"Println joins", INFO, [] { Println("a", 1, 2.5, true); },
       "[INFO] pid[{pid}] a 1 2.5 true\n"},
      {"Warn joins", WARN, [] { Warn("x", std::string("y"), 3); }, "[WARN] x y 3\n"},
      {"Warnln below level", ERROR, [] { Warnln("q"); }, nullptr},
      {"Warnln", WARN, [] { Warnln("q"); }, "[WARN] q\n"},
      {"Debugln", DEBUG, [] { Debugln("d", 'e'); }, "[DEBUG] pid[{pid}] d e\n"},
      {"Writeln", VERBOSE, [] { Writeln(VERBOSE, "w", 7); }, "[VERBOSE] pid[{pid}] w 7\n"},
      {"Writeln above level", INFO, [] { Writeln(VERBOSE, "w"); }, nullptr},
      {"Logger Printf", INFO, [] { Logger{}.Printf("lp {}", "x"); }, "[INFO] pid[{pid}] lp x\n"},
      {"Logger Warnf", WARN, [] { Logger{}.Warnf("lw"); }, "[WARN] lw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(c.level);
    c.call();
    auto got = Bodies();
    if (c.want == nullptr) {
      // The message is evaluated only when the check fails, so front() is never called on an empty
      // vector.
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      EXPECT_EQ(got, std::vector<std::string>{Pid(c.want)});
    }
  }
}

TEST_F(LogTest, SetLevelClampsAndSourceMeansDebugWithLocation) {
  struct Case {
    int set;
    int stored;
  };
  // Values above DEBUG are stored as DEBUG and negative ones as DISABLED, so GetLevel cannot tell
  // 7 from 6. The difference shows only in the source location added below.
  for (Case c : {Case{9, DEBUG}, Case{7, DEBUG}, Case{6, DEBUG}, Case{5, VERBOSE}, Case{0, 0},
                 Case{-3, DISABLED}}) {
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.stored) << c.set;
  }

  SetLevel(9);
  // This must stay directly above the Debugf call, with Println right after it, because the
  // expected text uses line and line + 1. The doubled braces survive fmt::format as "{pid}", which
  // Pid then fills in.
  int line = __LINE__ + 1;
  Debugf("where {}", 1);
  Println("and", "here");
  EXPECT_EQ(Bodies(),
            (std::vector<std::string>{
                Pid(fmt::format("log_test.cpp:{}: [DEBUG] pid[{{pid}}] where 1\n", line)),
                Pid(fmt::format("log_test.cpp:{}: [INFO] pid[{{pid}}] and here\n", line + 1))}));

  // Any other level turns the location off again.
  SetLevel(DEBUG);
  Debugf("plain");
  EXPECT_EQ(Bodies(), std::vector<std::string>{Pid("[DEBUG] pid[{pid}] plain\n")});
}

TEST_F(LogTest, PrefixIsLocalTime) {
  // A zone far from UTC, written as a POSIX rule so no zone database is needed.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv below may invalidate the pointer that getenv returned.
  std::string saved = oldTz ? oldTz : "";
  // POSIX zone rules count westward, so -5:30 means five and a half hours ahead of UTC: midnight
  // UTC must be stamped 05:30.
  setenv("TZ", "QVT-5:30", 1);
  tzset();
  auto localNow = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  std::string before = localNow();
  Printf("t");
  std::string after = localNow();
  // The zone is restored before the first ASSERT, so a failure cannot leave it changed for later
  // tests.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::lock_guard lock(cap->mu);
  ASSERT_EQ(cap->lines.size(), 1u);
  std::string stamp;
  ASSERT_TRUE(RE2::PartialMatch(cap->lines[0], kPrefix, &stamp));
  // The clock may pass to the next second around the Printf call, so the stamp may match either
  // reading.
  EXPECT_TRUE(stamp == before || stamp == after)
      << stamp << " not in [" << before << ", " << after << "]";
}

TEST_F(LogTest, UseLogfileSwitchesOutputOnlyOnSuccess) {
  std::string tmpl = testing::TempDir() + "qvlogXXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name from here on.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string path = tmpl + "/agent_1.log";

  // The parent directory does not exist, so opening fails. The capturing output must stay in use,
  // which the next Printf proves.
  auto bad = UseLogfile(tmpl + "/missing/agent_1.log", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "open " + tmpl + "/missing/agent_1.log: No such file or directory");
  Printf("still captured");
  EXPECT_EQ(Bodies(), std::vector<std::string>{Pid("[INFO] pid[{pid}] still captured\n")});

  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 50'000'000, .MaxBackups = 5}).has_value());
  Warnf("to the file");
  // Nothing captured means the file replaced the earlier output instead of being added to it.
  EXPECT_TRUE(Bodies().empty());
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  re2::StringPiece rest(line);
  ASSERT_TRUE(RE2::Consume(&rest, kPrefix)) << line;
  EXPECT_EQ(std::string(rest.data(), rest.size()), Pid("[WARN] pid[{pid}] to the file"));
  UseStderr();
  fs::remove_all(tmpl);
}

// Lines lost while the log directory is gone are not lost silently: standard error hears
// of it once, and the first line written afterwards is preceded by the count.
TEST_F(LogTest, LinesLostWhileTheDirectoryIsGoneAreReported) {
  std::string tmpl = testing::TempDir() + "qvlogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/logs", path = dir + "/agent_1.log";
  fs::create_directory(dir);
  ASSERT_TRUE(UseLogfile(path, {}).has_value());
  Printf("before");
  // Removing the directory makes the next three writes fail. Standard error is captured only
  // around them, so the notice found there must come from these failures.
  fs::remove_all(dir);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) Printf("lost {}", i);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("[WARN] pid[" + std::to_string(getpid()) +
                      "] log output failed, lines are lost until it works again: open " + path),
            std::string::npos)
      << told;
  // The second search starts one character past the first hit; finding nothing means three
  // failures gave one notice.
  EXPECT_EQ(told.find("lines are lost", told.find("lines are lost") + 1), std::string::npos)
      << "told more than once: " << told;
  fs::create_directory(dir);
  // No new UseLogfile call is made: the write itself must open the file again once the directory
  // is back, and put the count of 3 ahead of its own line.
  Printf("after");
  UseStderr();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    re2::StringPiece rest(line);
    ASSERT_TRUE(RE2::Consume(&rest, kPrefix)) << line;
    lines.emplace_back(rest.data(), rest.size());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{Pid("[WARN] pid[{pid}] 3 log lines were lost: open " +
                                                 path + ": No such file or directory"),
                                             Pid("[INFO] pid[{pid}] after")}));
  fs::remove_all(tmpl);
}

// Text from a peer cannot break a line or forge one; plain text stays as it is.
TEST(LogEscape, PeerTextStaysOnItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"slowOpThresholdMs", "slowOpThresholdMs"},
      {"a\n2026/01/01 00:00:00 [FATAL] forged", "a\\n2026/01/01 00:00:00 [FATAL] forged"},
      {"\x1b[2Jcleared\r", "\\x1b[2Jcleared\\r"},
      {"back\\slash \"q\"", "back\\\\slash \\\"q\\\""},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
  };
  // Control characters, quotes, backslashes and invalid bytes are escaped, while valid UTF-8 such
  // as the accented letter is kept. Unlike strconv::Quote, no quotes are put around the result.
  for (const auto& [in, want] : cases) EXPECT_EQ(Escape(in), want) << in;
}

TEST(LogRateLimit, HoldsBackBeyondTheBoundAndCountsWhatItHeld) {
  using namespace std::chrono;
  // Two lines are allowed per 60 seconds. Times are passed in, so the test need not wait: the
  // lines at 0 s and 1 s pass, and five at 2 s are held back. At 60 s a new period starts, and its
  // first line reports the 5 and resets the count.
  RateLimit limit(2, seconds(60));
  const auto t0 = steady_clock::time_point{} + hours(1);
  EXPECT_TRUE(limit.Allow(t0).write);
  EXPECT_TRUE(limit.Allow(t0 + seconds(1)).write);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.Allow(t0 + seconds(2)).write);
  const auto next = limit.Allow(t0 + seconds(60));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, 5u);
  EXPECT_EQ(limit.Allow(t0 + seconds(61)).suppressed, 0u);
}

// Fatal operations end the process with code 1 whether or not the line is written.
TEST(LogFatalDeathTest, ExitsWithCodeOne) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseStderr();
        Fatalf("boom {}", 7);
      },
      testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] boom 7)");
  // FATAL is still within the ERROR level, so the line is written, but without a pid because the
  // set level is below INFO.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(ERROR);
        Fatalln("bad", 2);
      },
      testing::ExitedWithCode(1), R"(\[FATAL\] bad 2)");
  EXPECT_EXIT(
      {
        UseStderr();
        Logger{}.Fatalln("via logger");
      },
      testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] via logger)");
  // SetLevel(-3) means DISABLED: the process still ends, silently.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(-3);
        Fatalf("unseen");
      },
      testing::ExitedWithCode(1), "^$");
}

// Lines from many threads, across file rotations and level changes, arrive whole and
// none is lost.
TEST(ConcurrencyLog, LinesStayWholeAcrossThreadsAndRotations) {
  std::string tmpl = testing::TempDir() + "qvlogcXXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string path = tmpl + "/c.log";
  // Each line takes over 150 bytes, so 1200 of them far exceed 20,000 bytes and force several
  // rotations. The final count also needs every rotated file to be kept.
  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 20'000}).has_value());

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string pad(100, 'x');
  {
    // The threads join when this block ends, so all writing is over before the output is switched
    // and the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Printf("thread {} line {} {}", t, i, pad);
      });
    }
    threads.emplace_back([] {
      // Printf is written with a pid at both levels, so the switching must change nothing in the
      // lines. A level below INFO here would drop some and break the count.
      for (int i = 0; i < 200; ++i) SetLevel(i % 2 ? DEBUG : INFO);
    });
  }
  UseStderr();
  SetLevel(INFO);

  const RE2 whole(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[\d+\] thread (\d) line (\d+) x{100})");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmpl)) {
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      int t = 0, i = 0;
      ASSERT_TRUE(RE2::FullMatch(line, whole, &t, &i)) << line;
      // emplace reports false for a pair already seen, so a line written twice fails here.
      // Together with the total of 4 * 300 = 1200 below, this shows that each line arrived exactly
      // once.
      EXPECT_TRUE(seen.emplace(t, i).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  EXPECT_GT(files, 1);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace qv::log
