/*
 * Records profiles of the running process and passes each one to an upload callback. Profile
 * drives the work: it parses the option, checks that the profiler can be reached, then loops over
 * recording for one interval, collecting the bytes, clearing the scratch directory and uploading.
 * The gperftools functions are looked up by name at run time, so nothing here links against them.
 * CPU profiles travel through a file, heap snapshots through a string from the allocator, and the
 * task list is built from /proc.
 */
#include "platform/profiler.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/log.h"

namespace qv::platform {

namespace {

constexpr std::string_view kKnownTypes[] = {"cpu",   "heap",         "block",
                                            "mutex", "threadcreate", "tasks"};
constexpr std::string_view kUnsupportedTypes[] = {"block", "mutex", "threadcreate"};
// gperftools' CPU profiler, by its versioned name so that only the runtime package is
// needed.
constexpr const char* kCpuProfilerLibrary = "libprofiler.so.0";

// The CPU profiler's entry points, from the library opened on first use.
struct CpuProfilerApi {
  int (*start)(const char* fname) = nullptr;
  void (*stop)() = nullptr;
  std::string error;
};

const CpuProfilerApi& cpuProfiler() {
  // The static initializer runs once, even with concurrent callers, and keeps a failure as well: a
  // library installed later is not noticed until the process restarts.
  static const CpuProfilerApi api = [] {
    CpuProfilerApi a;
    // The handle is not closed, because the function pointers taken from it must stay valid.
    void* lib = ::dlopen(kCpuProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      a.error = ::dlerror();
      return a;
    }
    a.start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
    a.stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
    if (!a.start || !a.stop) a.error = fmt::format("{} lacks ProfilerStart", kCpuProfilerLibrary);
    return a;
  }();
  return api;
}

// tcmalloc's heap profiler: present only when tcmalloc is the process's allocator.
struct HeapProfilerApi {
  void (*start)(const char* prefix) = nullptr;
  void (*stop)() = nullptr;
  char* (*snapshot)() = nullptr;
};

HeapProfilerApi heapProfiler() {
  HeapProfilerApi a;
  // RTLD_DEFAULT searches what is already loaded into the process, so without tcmalloc the lookup
  // gives null instead of loading anything.
  a.start = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  a.stop = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
  a.snapshot = reinterpret_cast<char* (*)()>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  return a;
}

// A file that cannot be opened yields an empty string, which TaskDump relies on for threads that
// end while it reads.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A private directory for the profilers' files, removed with this object.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-profile-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer. On failure path stays empty, which is
    // how Profile learns that there is no directory.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // Removes what the profilers left (the heap profiler's own periodic dumps).
  void clear() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
      std::filesystem::remove(e.path(), ec);
  }
};

}  // namespace

Result<ProfileRequest> ParseProfileOption(std::string_view option) {
  // Exactly one slash guarantees that the find below succeeds. "cpu/30s" splits at index 3 into
  // the type "cpu" and the duration "30s".
  if (std::count(option.begin(), option.end(), '/') != 1)
    return Err(fmt::format("prof: option '{}' isn't type/duration", option));
  auto slash = option.find('/');
  ProfileRequest r;
  r.type = std::string(option.substr(0, slash));
  auto interval = ParseDuration(option.substr(slash + 1));
  if (!interval)
    return Err(fmt::format("prof: bad duration in option '{}': {}", option, interval.error()));
  // A profile needs time to record; without it the loop would upload without pause.
  if (interval->count() <= 0)
    return Err(fmt::format("prof: bad duration in option '{}': {} is not positive", option,
                           FormatDuration(*interval)));
  r.interval = *interval;
  // The type is checked last, so an option with both a bad duration and an unknown type reports
  // the duration.
  if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), r.type) == std::end(kKnownTypes))
    return Err(fmt::format("prof: bad profile type in option '{}'", option));
  return r;
}

Status CheckProfileAvailable(const ProfileRequest& request, std::string_view option) {
  // These types pass the parser as known words, so they are refused here with a reason and the
  // alternatives instead of as a bad type.
  if (std::find(std::begin(kUnsupportedTypes), std::end(kUnsupportedTypes), request.type) !=
      std::end(kUnsupportedTypes))
    return Err(fmt::format(
        "prof: profile type '{}' in option '{}' has no equivalent for this agent's threads; "
        "use cpu, heap or tasks",
        request.type, option));
  // This opens the library on first use, so Profile can later call start without testing it again.
  if (request.type == "cpu" && !cpuProfiler().start)
    return Err(fmt::format("prof: the CPU profiler is not available for option '{}': {}", option,
                           cpuProfiler().error));
  if (request.type == "heap" && !heapProfiler().start)
    return Err(fmt::format(
        "prof: heap profiles for option '{}' need tcmalloc as the allocator: start the agent "
        "with LD_PRELOAD set to libtcmalloc.so.4",
        option));
  return {};
}

std::string TaskDump() {
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = e.path().filename().string();
    char* end = nullptr;
    long tid = std::strtol(name.c_str(), &end, 10);
    // Entries whose names are not wholly numeric are skipped.
    if (end && *end == '\0') tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  // The kernel counts CPU time in clock ticks; at 100 ticks per second, 250 ticks print as 2.50.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::string out = fmt::format("tasks of process {}: {} threads\n", ::getpid(), tids.size());
  out += "tid\tname\tstate\tuser_s\tsystem_s\twaiting_in\n";
  for (long tid : tids) {
    auto dir = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    std::string name = readFile(dir / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = readFile(dir / "stat");
    std::string wchan = readFile(dir / "wchan");
    // After the name in parentheses: state, then fields 4..; utime and stime are 14 and 15.
    char state = '?';
    double user = 0, sys = 0;
    // The thread name may itself contain ")" or spaces, so the last parenthesis marks its end. A
    // thread that has already gone has no text here and keeps "?" and zero times.
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      // Skips the parenthesis and the space after it, so f[0] is field 3. Field 14 is therefore
      // f[11] and field 15 is f[12], which needs at least 13 entries.
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() > 12) {
        state = f[0].empty() ? '?' : f[0][0];
        user = std::strtod(f[11].c_str(), nullptr) / tick;
        sys = std::strtod(f[12].c_str(), nullptr) / tick;
      }
    }
    // Assigned by count: g++ 12 at -O3 takes a literal assignment here for an overlapping copy.
    if (wchan.empty() || wchan == "0") wchan.assign(1, '-');
    out += fmt::format("{}\t{}\t{}\t{:.2f}\t{:.2f}\t{}\n", tid, name, state, user, sys, wchan);
  }
  return out;
}

Status Profile(const ProfileUploader& upload, std::string_view option,
               const std::function<bool()>& keepGoing) {
  auto request = ParseProfileOption(option);
  if (!request) return Err(request.error());
  if (auto ok = CheckProfileAvailable(*request, option); !ok) return ok;
  const std::string& type = request->type;
  log::Printf("will send {} profile every {}", type, FormatDuration(request->interval));

  ScratchDir scratch;
  // Only the task list works without a directory, since it writes no files.
  if (scratch.path.empty() && type != "tasks")
    return Err(fmt::format("prof: cannot create a directory for the {} profile", type));
  HeapProfilerApi heap;
  if (type == "heap") {
    heap = heapProfiler();
    heap.start((scratch.path / "heap").c_str());
  }
  Status result;
  // Asked only between rounds: a stop request during the sleep takes effect after that profile has
  // been recorded and uploaded.
  while (!keepGoing || keepGoing()) {
    std::string bytes;
    if (type == "cpu") {
      auto file = scratch.path / "cpu.prof";
      if (!cpuProfiler().start(file.c_str())) {
        result = Err(fmt::format("prof: error starting CPU profile: ProfilerStart({}) failed",
                                 file.string()));
        break;
      }
      std::this_thread::sleep_for(request->interval);
      // The profiler must stop before the file is read, because stopping writes out the remaining
      // samples.
      cpuProfiler().stop();
      bytes = readFile(file);
    } else {
      std::this_thread::sleep_for(request->interval);
      if (type == "heap") {
        // The text is allocated for the caller, which has to free it after copying.
        char* text = heap.snapshot();
        if (text) bytes = text;
        ::free(text);
      } else {
        bytes = TaskDump();
      }
    }
    // Comes after the CPU file has been read into bytes, as it deletes that file too.
    scratch.clear();
    // A failed upload drops this profile and the loop goes on; only a CPU profiler that will not
    // start ends it with an error.
    if (auto sent = upload(type, bytes); sent) {
      log::Printf("sent {} profile", type);
    } else {
      log::Warnf("error sending {} profile: {}", type, sent.error());
    }
  }
  // Set only for heap profiles. Stopping before scratch is destroyed keeps the profiler from
  // writing into a removed directory.
  if (heap.stop) heap.stop();
  return result;
}

}  // namespace qv::platform
