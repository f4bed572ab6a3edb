#include "core/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/log.h"

using namespace std::chrono_literals;

// Outside any unnamed namespace, so the fault report can name it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void touchNull() {
  *static_cast<volatile int*>(nullptr) = 1;
}

namespace {

class FatalDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, FatalLinesEndWithTheirOwnCode) {
  EXPECT_EXIT(qv::Fatalln(3, "no", "token", 7), testing::ExitedWithCode(3),
              "\\[FATAL\\] pid\\[[0-9]+\\] no token 7\n");
  EXPECT_EXIT(qv::Fatalf(9, "capture helper {} failed", "qv-dump"), testing::ExitedWithCode(9),
              "\\[FATAL\\] pid\\[[0-9]+\\] capture helper qv-dump failed\n");
}

TEST_F(FatalDeathTest, DisabledLoggingWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        qv::log::SetLevel(qv::log::DISABLED);
        qv::Fatalln(4, "hidden");
      },
      testing::ExitedWithCode(4), testing::Not(testing::HasSubstr("hidden")));
}

// A log output that never returns, as a hung disk or a full pipe would.
class StuckOutput : public qv::log::Output {
 public:
  qv::Status Write(std::string_view) override {
    qv::Signal never(0);
    never.waitClosed();
    return {};
  }
};

TEST_F(FatalDeathTest, SafetyNetExitsWhenLoggingBlocks) {
  EXPECT_EXIT(
      {
        qv::log::UseOutput(std::make_unique<StuckOutput>());
        qv::FatalExit(7, "stuck", std::source_location::current(), 100ms);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(FatalDeathTest, FaultEscapingTheEntryIsAPanic) {
  EXPECT_EXIT(qv::CatchPanic([]() -> int { throw std::out_of_range("bad index"); }),
              testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: bad index exception of type std::out_of_range, "
              "thrown at:\n  #0 ");
}

// A null access in any task ends the process with 125 and says where: the signal, the
// address and the faulting task's stack, on standard error and in the log file.
TEST_F(FatalDeathTest, HardwareFaultInAnyTaskEndsWith125AndATrace) {
  // The death test's child runs this body too: both name the file after the parent.
  const int owner = testing::internal::InDeathTestChild() ? getppid() : getpid();
  const std::string logPath = testing::TempDir() + "qv-fault-" + std::to_string(owner) + ".log";
  if (!testing::internal::InDeathTestChild()) std::ofstream(logPath).close();
  EXPECT_EXIT(
      {
        qv::InstallFaultSignalHandlers();
        qv::SetFaultLogPath(logPath);
        std::thread(touchNull).join();
      },
      testing::ExitedWithCode(125),
      "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: SIGSEGV: segmentation violation at address 0x0 in task "
      "[0-9]+, stack:\n[^\n]*touchNull");
  std::ifstream in(logPath);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(logged, testing::HasSubstr("PANIC: SIGSEGV: segmentation violation at address 0x0"));
  EXPECT_THAT(logged, testing::HasSubstr("touchNull"));
  std::remove(logPath.c_str());
}

TEST(CatchPanic, WithoutAFaultReturnsTheEntryResult) {
  EXPECT_EQ(qv::CatchPanic([] { return 5; }), 5);
}

TEST(DescribeFault, NamesValueAndType) {
  struct Case {
    std::exception_ptr fault;
    const char* value;
    const char* stack;
  } cases[] = {
      // Made, not thrown: there is no throw to trace.
      {std::make_exception_ptr(std::runtime_error("boom")), "boom",
       "exception of type std::runtime_error"},
      {std::make_exception_ptr(42), "unknown fault", "exception of type int"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    qv::FaultInfo info = qv::DescribeFault(c.fault);
    EXPECT_EQ(info.value, c.value);
    EXPECT_EQ(info.stack, c.stack);
  }
}

}  // namespace
