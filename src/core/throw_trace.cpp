// Every throw of the process passes through __cxa_throw first: this definition records
// the thrower's trace for stacktrace::OfThrow, then hands over to the next definition
// (the C++ runtime's, or a sanitizer's that forwards to it). It lives apart from
// stacktrace.cpp because <cxxabi.h> declares the runtime's own signature.
#include <dlfcn.h>

#include <cstdlib>

#include "core/stacktrace.h"

namespace qv::stacktrace::detail {

ThrowRecord& LastThrow() {
  thread_local ThrowRecord record;
  return record;
}

}  // namespace qv::stacktrace::detail

extern "C" {

using CxaThrow = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& record = qv::stacktrace::detail::LastThrow();
  record.object = thrown;
  record.trace = qv::stacktrace::Current(__builtin_return_address(0));
  if (next) next(thrown, type, destroy);
  std::abort();  // the runtime's __cxa_throw never returns
}
}
