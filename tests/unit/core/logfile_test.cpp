/*
 * Exercises a log writer that rotates by size, using real files in a temporary directory. The
 * fixture gives the writer a clock that reads its `now` field, so a test moves time by changing
 * that field between writes. A write that would push the file past MaxSize first turns it into a
 * backup stamped with the UTC minute, and old backups are pruned to MaxBackups. Other tests list
 * backups directly, or take the file or its directory away under an open writer.
 */
#include "core/logfile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qv::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2024-03-05 13:07:30 UTC, stamped "20240305.1307".
const system_clock::time_point kT0 = sys_days{2024y / 3 / 5} + 13h + 7min + 30s;

class LogfileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "qvlogfileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/q.log";
    // A fixed mask keeps the mode test independent of the caller's environment: 0640 passes
    // through 022 unchanged, while a mask of 077 would leave 0600.
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    fs::remove_all(dir);
  }

  std::unique_ptr<logFileWriter> Open(Options opts) {
    // The lambda reads `now` through the fixture at each call, so later changes reach a writer
    // that is already open. The writer must not outlive the fixture.
    auto w = New(path, opts, [this] { return now; });
    EXPECT_TRUE(w.has_value()) << w.error();
    return w ? std::move(*w) : nullptr;
  }
  static void Put(const std::string& name, const std::string& content = "x") {
    std::ofstream(name, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, so a match with non-empty content also proves that
  // the file exists.
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every file name in the directory, sorted.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir;
  std::string path;
  system_clock::time_point now = kT0;
  mode_t oldMask = 0;
};

TEST(LogfileTimeStamp, IsUtcMinute) {
  EXPECT_EQ(TimeStamp(kT0), "20240305.1307");
  // Seconds are cut off, not rounded: 23:59:59 stays in minute 2359.
  EXPECT_EQ(TimeStamp(sys_days{1999y / 12 / 31} + 23h + 59min + 59s), "19991231.2359");
}

TEST_F(LogfileTest, RotationCheckUsesSizePlusWrite) {
  struct Case {
    const char* name;
    size_t existing;
    size_t write;
    int64_t maxSize;
    bool rotates;
  };
  // Reaching the limit is allowed: 60 + 50 = 110 exceeds 100 and rotates, 60 + 40 = 100 does not.
  const Case cases[] = {
      {"exceeds", 60, 50, 100, true},
      {"exactly fits", 60, 40, 100, false},
      {"rotation off", 60, 50, 0, false},
      {"negative is off", 60, 50, -1, false},
      // A write larger than MaxSize into an empty file must not produce an empty backup.
      {"empty file", 0, 150, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps an earlier case's backup out of the Files() comparison.
    fs::remove_all(dir);
    fs::create_directory(dir);
    Put(path, std::string(c.existing, 'a'));
    auto w = Open({.MaxSize = c.maxSize});
    ASSERT_TRUE(w);
    auto n = w->Write(std::string(c.write, 'b'));
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, c.write);
    if (c.rotates) {
      EXPECT_EQ(Read(path + ".20240305.1307"), std::string(c.existing, 'a'));
      EXPECT_EQ(Read(path), std::string(c.write, 'b'));
    } else {
      EXPECT_EQ(Files(), std::set<std::string>{"q.log"});
      EXPECT_EQ(Read(path), std::string(c.existing, 'a') + std::string(c.write, 'b'));
    }
  }
}

TEST_F(LogfileTest, RotationsWithinOneMinuteGetIncreasingSuffixes) {
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w);
  // Two six-byte lines make 12, over the limit of 10, so each write after the first rotates its
  // predecessor out. The first backup of a minute has no suffix; the next ones get .1 and .2.
  for (const char* line : {"line0\n", "line1\n", "line2\n", "line3\n"}) ASSERT_TRUE(w->Write(line));
  EXPECT_EQ(Read(path + ".20240305.1307"), "line0\n");
  EXPECT_EQ(Read(path + ".20240305.1307.1"), "line1\n");
  EXPECT_EQ(Read(path + ".20240305.1307.2"), "line2\n");
  EXPECT_EQ(Read(path), "line3\n");

  now += 1min;
  ASSERT_TRUE(w->Write("line4\n"));
  EXPECT_EQ(Read(path + ".20240305.1308"), "line3\n");
}

TEST_F(LogfileTest, FirstRotationContinuesFromNewestListedBackup) {
  Put(path + ".20240305.1200.7");
  Put(path + ".20240305.1307.3");
  Put(path, "0123456789");
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w);
  // 10 + 5 bytes exceed the limit. The minute outranks the index, so .1307.3 is the newest despite
  // .1200.7, and the new backup becomes .4 although lower names for 13:07 are free.
  ASSERT_TRUE(w->Write("more\n"));
  EXPECT_EQ(Read(path + ".20240305.1307.4"), "0123456789");
}

TEST_F(LogfileTest, NeverRenamesOverAnExistingBackup) {
  // The clock goes back to a minute that already has a backup.
  Put(path + ".20240305.1306", "older");
  auto w = Open({.MaxSize = 4});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("aaa\n"));
  ASSERT_TRUE(w->Write("bbb\n"));  // rotates at 13:07
  // The plain 13:06 name is taken, and rename() would silently replace that file, so the backup
  // has to move on to .1.
  now -= 1min;
  ASSERT_TRUE(w->Write("ccc\n"));  // rotates at 13:06
  EXPECT_EQ(Read(path + ".20240305.1306"), "older");
  EXPECT_EQ(Read(path + ".20240305.1307"), "aaa\n");
  EXPECT_EQ(Read(path + ".20240305.1306.1"), "bbb\n");
}

TEST_F(LogfileTest, RotationPrunesToMaxBackups) {
  const std::vector<std::string> six = {
      "q.log.20240305.1200.2",  "q.log.20240305.1200.1", "q.log.20240305.1200",
      "q.log.20240304.2359.10", "q.log.20240304.2359.9", "q.log.20240101.0000",
  };  // newest first
  // Never backups: never counted, never deleted, even when they look newest.
  const std::set<std::string> others = {"q.log.20990101.0000.x", "q.log.old", "q.log.20990101.00"};
  struct Case {
    int maxBackups;
    size_t kept;  // how many of the six survive
  };
  // The backup made by this rotation counts too: a limit of 5 leaves room for four of the six, a
  // limit of 1 for none. Zero and negative limits turn pruning off. The limit of 5 also tells
  // numeric from text order, since 2359.10 must survive while 2359.9 goes.
  for (Case c : {Case{5, 4}, Case{1, 0}, Case{0, 6}, Case{-2, 6}, Case{10, 6}}) {
    SCOPED_TRACE(c.maxBackups);
    fs::remove_all(dir);
    fs::create_directory(dir);
    for (const auto& n : six) Put(dir + "/" + n);
    for (const auto& n : others) Put(dir + "/" + n);
    Put(path, "full");
    auto w = Open({.MaxSize = 4, .MaxBackups = c.maxBackups});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("next\n"));

    std::set<std::string> want = others;
    want.insert("q.log");
    want.insert("q.log.20240305.1307");
    for (size_t i = 0; i < c.kept; ++i) want.insert(six[i]);
    EXPECT_EQ(Files(), want);
    EXPECT_EQ(Read(path + ".20240305.1307"), "full");
  }
}

TEST_F(LogfileTest, ListingFiltersAndOrdersNewestFirst) {
  // Only the first four names are backups of q.log. The others fail on a non-numeric, empty or
  // oversized index, trailing text, a malformed stamp or a different file name.
  for (const char* n : {"q.log.20240101.1200", "q.log.20240101.1200.2", "q.log.20240101.1200.10",
                        "q.log.20240102.0000", "q.log.20240101.1200.x", "q.log.20240101.1200.1.gz",
                        "q.log.20240101.120", "q.log.2024010a.1200", "q.log.20240101.1200.",
                        "q.log.20240101.1200.99999999999999999999", "r.log.20240101.1200",
                        "xq.log.20240101.1200"}) {
    Put(dir + "/" + n);
  }
  std::vector<std::pair<std::string, int>> got;
  for (const auto& b : ListBackups(path)) {
    got.emplace_back(b.ts, b.index);
    EXPECT_EQ(b.name, b.index ? fmt::format("{}.{}.{}", path, b.ts, b.index)
                              : fmt::format("{}.{}", path, b.ts));
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"20240102.0000", 0}, {"20240101.1200", 10}, {"20240101.1200", 2}, {"20240101.1200", 0}};
  EXPECT_EQ(got, want);
}

TEST_F(LogfileTest, ListingTreatsPatternCharactersInThePathLiterally) {
  // Read as a glob, a[1]* would match a1x but not the directory with that literal name, so the
  // backup would be missed.
  std::string odd = dir + "/a[1]*";
  fs::create_directory(odd);
  Put(odd + "/q.log.20240101.1200");
  Put(dir + "/a1x");  // would match "a[1]*" as a pattern
  auto got = ListBackups(odd + "/q.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, odd + "/q.log.20240101.1200");
}

TEST_F(LogfileTest, RemovedOrMovedFileIsRecreatedWithMode0640) {
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n"));
  // A descriptor still open on the file stays valid after unlink(), so writing through it would
  // succeed into a file without a name. The writer has to notice that the path is gone.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(w->Write("two\n"));
  EXPECT_EQ(Read(path), "two\n");

  ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
  ASSERT_TRUE(w->Write("three\n"));
  EXPECT_EQ(Read(path), "three\n");
  EXPECT_EQ(Read(path + ".moved"), "two\n");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogfileTest, OpenFailuresAreReturned) {
  auto bad = New(dir + "/missing/q.log", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "open " + dir + "/missing/q.log: No such file or directory");

  // The directory disappears under a running writer: every write reports the open
  // error until the path can be created again.
  std::string sub = dir + "/sub";
  fs::create_directory(sub);
  auto w = New(sub + "/q.log", {});
  ASSERT_TRUE(w.has_value());
  fs::remove_all(sub);
  for (int i = 0; i < 2; ++i) {
    auto n = (*w)->Write("lost\n");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), "open " + sub + "/q.log: No such file or directory");
  }
  fs::create_directory(sub);
  // The failed texts are not saved up for later: the file holds only this line.
  ASSERT_TRUE((*w)->Write("back\n"));
  EXPECT_EQ(Read(sub + "/q.log"), "back\n");
}

}  // namespace
}  // namespace qv::logfile
