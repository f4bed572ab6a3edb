#include "core/fatal.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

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

}  // namespace

FaultInfo DescribeFault(std::exception_ptr fault) {
  FaultInfo info;
  if (!fault) return info;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    info.value = e.what();
    info.stack = "exception of type " + Demangle(abi::__cxa_current_exception_type());
  } catch (...) {
    info.value = "unknown fault";
    info.stack = "exception of type " + Demangle(abi::__cxa_current_exception_type());
  }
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
