#include "core/fatal.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <typeinfo>

#include "core/stacktrace.h"

namespace qv {
namespace {

std::string Demangle(const std::type_info* type) {
  if (!type) return "unknown type";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Ends the process with `code` after `delay`, whatever the calling task is doing by then.
void StartSafetyNet(int code, std::chrono::milliseconds delay) {
  std::thread([code, delay] {
    std::this_thread::sleep_for(delay);
    std::_Exit(code);
  }).detach();
}

[[noreturn]] void Exit(int code) {
  // Log lines are written unbuffered; this only flushes what others left in stdio.
  std::fflush(nullptr);
  std::_Exit(code);
}

// --- Hardware faults -------------------------------------------------------------
// Everything below runs inside a signal handler: no allocation, no locks, no stdio.

// The log file path, copied into static storage so the handler can open it.
char faultLogPath[4096];
std::atomic<bool> faultLogPathSet{false};

// A fixed buffer that formats text and numbers without allocating.
struct SafeLine {
  char buf[512];
  size_t len = 0;
  void add(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
  }
  void addUnsigned(unsigned long v, unsigned base) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < static_cast<int>(sizeof tmp));
    while (n > 0 && len < sizeof buf) buf[len++] = tmp[--n];
  }
};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

const char* faultName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

void writeReport(int fd, const SafeLine& line, const stacktrace::Trace& trace) {
  writeAll(fd, line.buf, line.len);
  stacktrace::WriteFd(trace, fd);
}

extern "C" void onFaultSignal(int sig, siginfo_t* info, void* context) {
  // One report: a second task faulting meanwhile waits for the first to end the process;
  // a fault inside the report itself ends it at once.
  static std::atomic<pid_t> reporter{0};
  pid_t expected = 0;
  if (!reporter.compare_exchange_strong(expected, ::gettid())) {
    if (expected == ::gettid()) ::_exit(kPanicExitCode);
    for (;;) ::pause();
  }
  SafeLine line;
  line.add("[FATAL] pid[");
  line.addUnsigned(static_cast<unsigned long>(::getpid()), 10);
  line.add("] PANIC: ");
  line.add(faultName(sig));
  if (sig != SIGABRT && info != nullptr) {
    line.add(" at address 0x");
    line.addUnsigned(reinterpret_cast<unsigned long>(info->si_addr), 16);
  }
  line.add(" in task ");
  line.addUnsigned(static_cast<unsigned long>(::gettid()), 10);
  line.add(", stack:\n");
  // The trace starts at the faulting instruction, past the handler's own frames.
  const void* pc = nullptr;
#if defined(__x86_64__)
  pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
  stacktrace::Trace trace = stacktrace::Current(pc);
  writeReport(STDERR_FILENO, line, trace);
  if (faultLogPathSet.load()) {
    int fd = ::open(faultLogPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      writeReport(fd, line, trace);
      ::close(fd);
    }
  }
  ::_exit(kPanicExitCode);
}

}  // namespace

void InstallFaultSignalHandlers() {
  stacktrace::Prepare();
  // A stack overflow faults on the guard page; the handler then needs a stack of its
  // own. Only the main task has one: other tasks' overflows end as a plain signal.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = onFaultSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void SetFaultLogPath(std::string_view path) {
  faultLogPathSet.store(false);
  size_t n = std::min(path.size(), sizeof faultLogPath - 1);
  std::memcpy(faultLogPath, path.data(), n);
  faultLogPath[n] = '\0';
  faultLogPathSet.store(n > 0);
}

FaultInfo DescribeFault(std::exception_ptr fault) {
  FaultInfo info;
  if (!fault) return info;
  std::optional<stacktrace::Trace> trace;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    info.value = e.what();
    info.stack = "exception of type " + Demangle(abi::__cxa_current_exception_type());
    // The most-derived object is the thrown object the throw recorded.
    trace = stacktrace::OfThrow(dynamic_cast<const void*>(&e));
  } catch (...) {
    info.value = "unknown fault";
    info.stack = "exception of type " + Demangle(abi::__cxa_current_exception_type());
  }
  if (trace) info.stack += ", thrown at:\n" + stacktrace::Format(*trace);
  return info;
}

void FatalExit(int code, std::string_view message, const std::source_location& loc,
               std::chrono::milliseconds safetyNet) {
  StartSafetyNet(code, safetyNet);
  log::Write(log::FATAL, message, loc);
  Exit(code);
}

void PanicExit(std::exception_ptr fault, std::chrono::milliseconds safetyNet) {
  StartSafetyNet(kPanicExitCode, safetyNet);
  FaultInfo info = DescribeFault(fault);
  log::Write(log::FATAL, fmt::format("PANIC: {} {}\n", info.value, info.stack));
  Exit(kPanicExitCode);
}

}  // namespace qv
