/*
 * Exercises the agent's side of running an external capture helper: vetting the executable's
 * permission bits, building its command line, and starting, reading and stopping the process.
 * Tests that need a file share a fixture that writes a small shell script into a temporary
 * directory. The process test runs a script in place of the real helper, so no capture takes
 * place.
 */
#include "capture/helper_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qv::capture;
using namespace std::chrono_literals;

namespace {

class HelperFile : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("qv-helper-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "qv-dump").string();
    std::ofstream(path_) << "#!/bin/sh\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST(HelperClient, PermissionText) {
  EXPECT_EQ(PermissionText(0644), "rw-r--r--");
  EXPECT_EQ(PermissionText(0775), "rwxrwxr-x");
  EXPECT_EQ(PermissionText(0500), "r-x------");
  EXPECT_EQ(PermissionText(0), "---------");
}

// The loose check refuses any permission bit outside 0754, so 0775 fails for group write and other
// execute, while fewer bits, even 0000, pass. The strict check wants exactly 0500, so 0400 fails
// as well.
TEST_F(HelperFile, PermissionCheck) {
  struct Case {
    mode_t mode;
    bool strict;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0644, false, ""},
      {0754, false, ""},
      {0500, false, ""},
      {0000, false, ""},
      {0775, false, "are \"rwxrwxr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0756, false, "are \"rwxr-xrw-\" and that's more permissive than \"rwxr-xr--\""},
      {0751, false, "are \"rwxr-x--x\" and that's more permissive than \"rwxr-xr--\""},
      {0500, true, ""},
      {0700, true, "are \"rwx------\" and expected \"r-x------\""},
      {0400, true, "are \"r--------\" and expected \"r-x------\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    auto st = CheckExePermissions(path_, c.strict);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << std::oct << c.mode << " " << st.error();
    } else {
      ASSERT_FALSE(st) << std::oct << c.mode;
      EXPECT_EQ(st.error(), "File permissions for \"" + path_ + "\" " + c.error);
    }
  }
}

TEST_F(HelperFile, MissingFile) {
  auto st = CheckExePermissions(path_ + ".missing", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Could not stat() file \"" + path_ + ".missing\": No such file or directory");
}

TEST(HelperClient, CommandLine) {
  EXPECT_EQ(HelperArgs(8388608, 65552, "tcp port 1"),
            (std::vector<std::string>{"-i", "any", "-B", "8", "-s", "65552", "-q", "-p", "-n", "-w",
                                      "-", "-f", "tcp port 1"}));
  // The buffer size is given in bytes but passed on in whole MiB, rounded down: 8388608 becomes 8,
  // and one byte short of a MiB becomes 0.
  EXPECT_EQ(HelperArgs(1048575, 100, "f")[3], "0");
}

TEST_F(HelperFile, ProcessOutputIsThePipeAndStopEndsIt) {
  // "exec" makes sleep replace the shell, so the signal reaches the process holding the pipe.
  // Otherwise a surviving sleep could keep the write end open and delay the end of file checked
  // below.
  std::ofstream(path_) << "#!/bin/sh\nprintf hello\nexec sleep 30\n";
  ASSERT_EQ(::chmod(path_.c_str(), 0700), 0);
  auto started = HelperProcess::Start(path_, {});
  ASSERT_TRUE(started) << started.error();
  // Zero-filled, so the five bytes read form a terminated string.
  char buf[16] = {};
  FILE* f = ::fdopen(started->readFd, "rb");
  ASSERT_EQ(std::fread(buf, 1, 5, f), 5u);
  EXPECT_STREQ(buf, "hello");
  int sig = 0, code = 0;
  // Wait blocks until the helper ends, so it runs on its own thread while this one calls Stop. The
  // join must come before code and sig are read.
  std::thread waiter([&] { code = started->process->Wait(&sig); });
  started->process->Stop(5s);
  waiter.join();
  // Death by signal is reported as exit code -1 with the signal number in sig.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(sig, SIGTERM);
  // Once the helper is gone its output ends: the agent holds no write end itself.
  EXPECT_EQ(std::fread(buf, 1, 1, f), 0u);
  EXPECT_TRUE(std::feof(f));
  std::fclose(f);
  // Stopping an exited helper signals nobody.
  started->process->Stop(10ms);
}

// A failed exec is reported by Start itself, with the system's error text, and not later as an
// exit code from Wait.
TEST(HelperClient, StartFailureNamesTheProgram) {
  auto started = HelperProcess::Start("/nonexistent/qv-dump", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Pcap Helper exec \"/nonexistent/qv-dump\" failed: No such file or directory");
}

}  // namespace
