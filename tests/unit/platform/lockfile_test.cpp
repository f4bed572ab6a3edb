/*
 * Exercises the per-name process lock against the real file system: exclusion between instances,
 * finding the holder, the modes of what gets created, and the failure paths. A lock lives as long
 * as the ProcessLock inside the returned result, so tests keep that result in a variable to hold
 * the lock and assign an empty ProcessLock to release it. The fixture supplies a private path for
 * each test and deletes it afterwards.
 */
#include "platform/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using qv::platform::LockFileName;
using qv::platform::LockProcess;

namespace {

class LockFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here, and the directory is left uncreated so that LockProcess can be
    // seen making it. The process id and test name keep parallel runs apart.
    dir =
        fs::temp_directory_path() / ("qv-lock-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an aborted earlier run may have left a directory of the same
    // name.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(LockFileTest, SecondInstanceWithTheSameNameIsRefusedUntilTheFirstEnds) {
  const std::string name = LockFileName("qv-docdb-query", 42);
  EXPECT_EQ(name, "qv-docdb-query_42");
  auto lockDir = (dir / "a" / "b").string();

  auto first = LockProcess(lockDir, name);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = LockProcess(lockDir, name);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Cannot lock file");
  EXPECT_TRUE(LockProcess(lockDir, LockFileName("qv-docdb-query", 43)).has_value())
      << "another host id is another instance";

  *first = qv::platform::ProcessLock();  // the first instance ends
  EXPECT_TRUE(LockProcess(lockDir, name).has_value());
}

// Messages name the process to stop: the holder is found while the lock is held, and
// not once it is released or for a file nobody locked.
TEST_F(LockFileTest, HolderIsTheLockingProcess) {
  const std::string name = LockFileName("qv-docdb-query", 7);
  const std::string path = (dir / name).string();
  EXPECT_FALSE(qv::platform::LockHolder(path).has_value());  // no file
  auto held = LockProcess(dir.string(), name);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(qv::platform::LockHolder(path), std::optional<long>(::getpid()));
  *held = qv::platform::ProcessLock();
  EXPECT_FALSE(qv::platform::LockHolder(path).has_value());
}

TEST_F(LockFileTest, CreatesMissingDirectoriesAndAReadOnlyFile) {
  auto lockDir = dir / "x" / "y";
  auto lock = LockProcess(lockDir.string(), "n_1");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  // The mask can be read only by setting it, so it is set to 0 and put back at once. Expected
  // modes are the requested ones less the mask: under 077, 0755 becomes 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  ASSERT_EQ(::stat((lockDir / "n_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u & ~mask);
}

TEST_F(LockFileTest, ExistingDirectoryKeepsItsMode) {
  fs::create_directories(dir);
  // 0700 differs from the 0755 given to new directories, so resetting the mode of an existing one
  // would show.
  fs::permissions(dir, fs::perms(0700), fs::perm_options::replace);
  ASSERT_TRUE(LockProcess(dir.string(), "n_1").has_value());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
}

TEST_F(LockFileTest, PlantedSymbolicLinkIsNotFollowed) {
  fs::create_directories(dir);
  // The link dangles: creating through it would make the target appear, which the last check rules
  // out.
  fs::create_symlink(dir / "target", dir / "n_1");
  auto lock = LockProcess(dir.string(), "n_1");
  EXPECT_FALSE(lock.has_value());
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(LockFileDeathTest, UncreatableDirectoryStopsTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing, not even root, can create directories in /proc.
  EXPECT_EXIT((void)LockProcess("/proc/self/qv-lock/sub", "n_1"), testing::ExitedWithCode(1),
              "error creating locking directory \\(/proc/self/qv-lock/sub\\): ");
}

}  // namespace
