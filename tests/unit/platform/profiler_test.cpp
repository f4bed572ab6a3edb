/*
 * Covers parsing of profile options, the check whether a profile type can be taken, and the loop
 * that collects and uploads profiles. runRounds drives that loop to its end with a fake upload and
 * a countdown, then hands back what was sent so that tests can inspect the bytes. What the process
 * offers decides some paths: the CPU test is skipped when its type is unavailable, and the heap
 * test then expects a refusal instead.
 */
#include "platform/profiler.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

using namespace qv::platform;
using namespace std::chrono_literals;

namespace {

TEST(Profiler, OptionForm) {
  struct Case {
    const char* option;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"cpu/30s", ""},
      {"tasks/1m", ""},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/abc", "prof: bad duration in option 'cpu/abc': "},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': 0s is not positive"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
  };
  for (const auto& c : cases) {
    auto r = ParseProfileOption(c.option);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.option << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.option;
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
    // tail of the "cpu/abc" message, the parser's own reason, unchecked.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  auto r = ParseProfileOption("cpu/30s");
  EXPECT_EQ(r->type, "cpu");
  EXPECT_EQ(r->interval, 30s);
}

TEST(Profiler, TypesWithoutEquivalentAreRefused) {
  for (const char* type : {"block", "mutex", "threadcreate"}) {
    std::string option = std::string(type) + "/10s";
    auto r = ParseProfileOption(option);
    // Parsing succeeds for these types; the refusal comes from the availability check, so the two
    // steps have to stay separate.
    ASSERT_TRUE(r);
    auto ok = CheckProfileAvailable(*r, option);
    ASSERT_FALSE(ok) << type;
    EXPECT_NE(ok.error().find("has no equivalent"), std::string::npos) << ok.error();
    // The loop refuses it too, before doing anything.
    EXPECT_FALSE(Profile([](auto&, auto&) { return qv::Status{}; }, option));
  }
}

// What the loop uploaded, for a given number of rounds.
std::vector<std::pair<std::string, std::string>> runRounds(const char* option, int rounds,
                                                           bool failUpload = false) {
  std::vector<std::pair<std::string, std::string>> sent;
  // The last callback is asked before each round. With 2 rounds it sees 2 and 1 and agrees, then
  // sees 0 and ends the loop.
  int left = rounds;
  auto st = Profile(
      [&](const std::string& type, const std::string& bytes) -> qv::Status {
        // Recorded before the simulated failure, so refused uploads count as rounds too.
        sent.emplace_back(type, bytes);
        if (failUpload) return qv::Err("503 Service Unavailable");
        return {};
      },
      option, [&] { return left-- > 0; });
  EXPECT_TRUE(st) << st.error();
  return sent;
}

TEST(Profiler, CpuProfilesInThePprofFormat) {
  auto r = ParseProfileOption("cpu/300ms");
  if (auto ok = CheckProfileAvailable(*r, "cpu/300ms"); !ok) GTEST_SKIP() << ok.error();
  std::atomic<bool> stop{false};
  // CPU samples come from time spent running, so a thread is kept busy while the profile is taken.
  // The volatile counter keeps its work from being optimised away.
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  auto sent = runRounds("cpu/300ms", 2);
  // Must come before the join, since the busy thread leaves its loop only when it sees the flag.
  stop = true;
  busy.join();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& [type, bytes] : sent) {
    EXPECT_EQ(type, "cpu");
    // The legacy CPU profile header: words 0 (header count), 3 (header words), 0 (version).
    ASSERT_GE(bytes.size(), 5 * sizeof(uintptr_t));
    // The header consists of native pointer-sized words. Copying them out avoids reading the
    // string's bytes through a misaligned pointer.
    uintptr_t words[3];
    std::memcpy(words, bytes.data(), sizeof(words));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
  }
}

// Heap snapshots need tcmalloc as the allocator (LD_PRELOAD); without it the option is
// refused up front.
TEST(Profiler, HeapSnapshotsUnderTcmallocElseRefused) {
  auto r = ParseProfileOption("heap/200ms");
  auto ok = CheckProfileAvailable(*r, "heap/200ms");
  // Looks for the symbol among the libraries already loaded, which tells at run time whether the
  // heap profiler is present.
  if (!::dlsym(RTLD_DEFAULT, "HeapProfilerStart")) {
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().find("LD_PRELOAD"), std::string::npos);
    return;
  }
  ASSERT_TRUE(ok) << ok.error();
  // Holds about 4 MB (1000 blocks of 4096 bytes) alive across both rounds, so the snapshots have
  // live allocations to describe.
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 1000; ++i) kept.emplace_back(new char[4096]);
  auto sent = runRounds("heap/200ms", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "heap");
  EXPECT_EQ(sent[0].second.rfind("heap profile: ", 0), 0u) << sent[0].second.substr(0, 200);
}

TEST(Profiler, TaskDumpListsEveryThreadAndUploadErrorsDoNotStopTheLoop) {
  auto sent = runRounds("tasks/10ms", 3, true);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "tasks");
  EXPECT_NE(sent[0].second.find("tasks of process "), std::string::npos);
  // The tabs delimit a whole field, so a longer name that merely contains this one would not
  // match.
  EXPECT_NE(sent[0].second.find("\tunit_platform\t"), std::string::npos) << sent[0].second;
}

}  // namespace
