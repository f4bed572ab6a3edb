/*
 * Checks how a sniffer fed by an external helper process starts, runs and ends. Each test writes a
 * shell script into its own temporary directory and passes its path to NewTcpDumpHelper. A valid
 * header yields a sniffer whose Run lasts until the script's output ends, after which the stop
 * callback fires once. A failed start must instead come back as an error, with the callback left
 * uncalled.
 */
#include "tcp/dump_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qv::tcp;
using namespace std::chrono_literals;

namespace {

// Stand-in helpers as shell scripts: what the agent sees of a helper is its command line,
// its output and its end.
class FakeHelper : public ::testing::Test {
 protected:
  // Process id plus test name keeps the directories of tests running in parallel apart.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-dump-helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& body) {
    std::string path = (dir_ / "qv-dump").string();
    // The temporary stream is closed at the end of this statement, so the script is fully written,
    // and no longer open for writing, before it is executed.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::filesystem::path dir_;
};

// A capture-file header for Linux cooked capture, as printf octal escapes.
constexpr const char* kHeader =
    "printf '\\324\\303\\262\\241\\002\\000\\004\\000\\000\\000\\000\\000\\000\\000\\000\\000"
    "\\377\\377\\000\\000\\161\\000\\000\\000'\n";

TEST_F(FakeHelper, StreamIsReadUntilTheHelperEndsWhichStopsTheAgent) {
  // The helper records its command line, writes a header and ends a little later.
  std::string args = (dir_ / "args").string();
  std::string helper =
      script("printf '%s\\n' \"$@\" > " + args + "\n" + kHeader + "sleep 0.3\nexit 3\n");
  std::atomic<int> stops{0};
  auto sniffer = NewTcpDumpHelper(helper, "127.0.0.1:27017", 8388608, 65552, false, 0, 0,
                                  (2 << 8) | 1, nullptr, nullptr, [&] { ++stops; },
                                  {.startWait = 50ms, .headerTimeout = 5s, .stopGrace = 1s});
  ASSERT_TRUE(sniffer) << sniffer.error().message;
  EXPECT_EQ((*sniffer)->Device(), "helper");
  (*sniffer)->Run(16);  // returns at the end of the stream
  // The callback may arrive after Run has returned, so poll for up to 3 seconds (300 x 10ms).
  for (int i = 0; i < 300 && stops == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stops, 1);
  std::ifstream in(args);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 13u);
  // The size is passed on in MiB: 8388608 / 1048576 = 8.
  EXPECT_EQ(got[3], "8");
  EXPECT_EQ(got[5], "65552");
  // Both halves test the low byte of the client's port, so the two directions of a connection are
  // kept or skipped together: port 40000 passes, 40001 does not.
  EXPECT_EQ(got[12],
            "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 27017 and tcp[1]&3=0) or "
            "(src host 127.0.0.1 and src port 27017 and tcp[3]&3=0))");
}

TEST_F(FakeHelper, StartFailuresAreErrorsAndNeverStopTheAgent) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The 250ms is startWait plus headerTimeout, 50 + 200. With exec, sleep replaces the shell, so
  // ending the helper's process leaves no child behind.
  const Case cases[] = {
      {"ends at once", "exit 1\n", "failed: "},
      {"writes garbage", "echo not a capture file\nexec sleep 5\n", "failed: "},
      {"stays silent", "exec sleep 30\n", "no capture stream from the helper within 250ms"},
  };
  for (const auto& c : cases) {
    std::string helper = script(c.body);
    std::atomic<int> stops{0};
    auto t0 = std::chrono::steady_clock::now();
    auto sniffer = NewTcpDumpHelper(helper, "127.0.0.1:27017", 1 << 20, 100, false, 0, 0, 1,
                                    nullptr, nullptr, [&] { ++stops; },
                                    {.startWait = 50ms, .headerTimeout = 200ms, .stopGrace = 1s});
    ASSERT_FALSE(sniffer) << c.name;
    EXPECT_EQ(sniffer.error().message.rfind("OpenOffline<\"" + helper + "\"> failed: ", 0), 0u)
        << sniffer.error().message;
    EXPECT_NE(sniffer.error().message.find(c.error), std::string::npos) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    // Leaves time for a late callback to show up before checking that none came.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stops, 0) << c.name;
  }
}

TEST_F(FakeHelper, BindingsWithoutEndpointsFailBeforeAnythingStarts) {
  // The script's only action is to create this file, so its absence proves the helper never ran.
  std::string marker = (dir_ / "started").string();
  std::string helper = script("touch " + marker + "\n");
  auto sniffer = NewTcpDumpHelper(helper, "", 1 << 20, 100, false, 0, 0, 1, nullptr, nullptr,
                                  nullptr, {.startWait = 10ms});
  ASSERT_FALSE(sniffer);
  EXPECT_EQ(sniffer.error().message.rfind("composeBPF error: ", 0), 0u) << sniffer.error().message;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
