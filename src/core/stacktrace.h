// Stack traces of the running task, and of the place an exception was thrown.
//
// C++ exceptions carry no trace, and by the time a handler catches one the stack has
// been unwound. So every throw records the thrower's return addresses (a few
// microseconds, no allocation) in a per-task slot beside the exception object's address;
// a handler that wants to say where a fault came from asks for the trace of the object
// it caught. Addresses are turned into names only when the trace is printed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace qv::stacktrace {

// Return addresses, innermost first.
inline constexpr int kMaxFrames = 64;
struct Trace {
  std::array<void*, kMaxFrames> frames{};
  int depth = 0;
};

// The calling task's trace. With `from`, the trace starts at the frame of that return
// address or program counter (so the frames of the tracing code itself, which a
// sanitizer may add to, are left out); without it, or when it is not found, at the
// caller of Current.
Trace Current(const void* from = nullptr);

// The trace recorded when the calling task last threw the object at `thrown` (the
// address of the exception object, as a handler sees it); nothing when the task threw
// something else since, or the object was not thrown by this task.
std::optional<Trace> OfThrow(const void* thrown);

// One line per frame: "  #N function+offset (module) [address]", names demangled.
std::string Format(const Trace& t);

// Writes the trace to a file descriptor without allocating or taking locks, for the
// fault-signal handler: one "module(function+offset) [address]" line per frame.
void WriteFd(const Trace& t, int fd);

// Loads what the first trace needs (the unwinder is loaded lazily, and loading is not
// safe inside a signal handler). Called when the fault handlers are installed.
void Prepare();

namespace detail {
// The last throw of the calling task: the object and where it was thrown from.
struct ThrowRecord {
  const void* object = nullptr;
  Trace trace;
};
ThrowRecord& LastThrow();
}  // namespace detail

}  // namespace qv::stacktrace
