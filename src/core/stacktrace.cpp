/*
 * Captures return addresses cheaply and leaves naming them to the moment a trace is printed.
 * Current fills a fixed-size Trace, OfThrow hands back the one the throw hook stored for the
 * calling thread, and Format passes each symbol line through formatFrame and demangle. Only Format
 * builds strings.
 */
#include "core/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace qv::stacktrace {
namespace {

// The copy supplies the terminating NUL that __cxa_demangle needs. A name it refuses, such as
// plain C "main", comes back unchanged.
std::string demangle(std::string_view mangled) {
  std::string name(mangled);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// "module(mangled+0x1f) [0x55...]" → "  #N demangled+0x1f (module) [0x55...]".
std::string formatFrame(int n, std::string_view symbol) {
  auto open = symbol.find('(');
  auto close = symbol.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos)
    return fmt::format("  #{} {}\n", n, symbol);
  std::string_view module = symbol.substr(0, open);
  std::string_view inner = symbol.substr(open + 1, close - open - 1);
  std::string_view rest = symbol.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto plus = inner.rfind('+');
  std::string_view fn = plus == std::string_view::npos ? inner : inner.substr(0, plus);
  std::string_view off = plus == std::string_view::npos ? "" : inner.substr(plus);
  std::string name = fn.empty() ? std::string("??") : demangle(fn);
  return fmt::format("  #{} {}{} ({}) {}\n", n, name, off, module, rest);
}

}  // namespace

Trace Current(const void* from) {
  Trace t;
  // Eight spare slots let leading frames be dropped without shortening a deep trace below
  // kMaxFrames.
  void* frames[kMaxFrames + 8];
  int n = ::backtrace(frames, kMaxFrames + 8);
  int first = std::min(n, 1);  // this function's own frame
  if (from != nullptr) {
    for (int i = 0; i < n; ++i) {
      if (frames[i] == from) {
        first = i;
        break;
      }
    }
  }
  for (int i = first; i < n && t.depth < kMaxFrames; ++i)
    t.frames[static_cast<size_t>(t.depth++)] = frames[i];
  return t;
}

std::optional<Trace> OfThrow(const void* thrown) {
  const detail::ThrowRecord& last = detail::LastThrow();
  // Before a thread's first throw the record's object is null, so a null argument has to be
  // refused separately or it would match.
  if (thrown == nullptr || last.object != thrown) return std::nullopt;
  return last.trace;
}

std::string Format(const Trace& t) {
  std::string out;
  // backtrace_symbols returns one malloc'ed block holding the strings too, so a single free
  // releases everything. When it fails, the bare addresses are printed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(const_cast<void* const*>(t.frames.data()), t.depth), &std::free);
  for (int i = 0; i < t.depth; ++i) {
    if (symbols) {
      out += formatFrame(i, symbols.get()[i]);
    } else {
      out += fmt::format("  #{} [{}]\n", i, t.frames[static_cast<size_t>(i)]);
    }
  }
  return out;
}

void WriteFd(const Trace& t, int fd) {
  ::backtrace_symbols_fd(const_cast<void* const*>(t.frames.data()), t.depth, fd);
}

void Prepare() {
  void* frames[2];
  (void)::backtrace(frames, 2);
}

}  // namespace qv::stacktrace
