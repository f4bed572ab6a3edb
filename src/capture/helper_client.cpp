/*
 * Vets, launches and ends the external capture helper. Start does not check permissions itself;
 * that is a separate call on the same path. It returns the read ends of two pipes and a
 * HelperProcess that knows only the process id. One thread is expected to block in Wait while
 * others may call Stop. They share `exited_` under `mu_`, which decides whether the process id may
 * still be signalled.
 */
#include "capture/helper_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/strconv.h"

namespace qv::capture {

namespace {

constexpr std::string_view kStrictPermissions = "r-x------";
// Compared position by position as an upper bound, whereas the strict text must match as a whole.
constexpr std::string_view kLoosestPermissions = "rwxr-xr--";

}  // namespace

std::string PermissionText(uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  // Bit 8, read for the owner, lands at position 0, and bit 0, execute for others, at position 8.
  // So 0500 gives "r-x------"; higher bits are ignored.
  for (int i = 0; i < 9; ++i)
    if (mode & (1u << (8 - i))) out[i] = kLetters[i];
  return out;
}

Status CheckExePermissions(const std::string& path, bool strict) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Err(
        fmt::format("Could not stat() file {}: {}", strconv::Quote(path), std::strerror(errno)));
  const std::string perms = PermissionText(st.st_mode & 0777);
  if (perms.size() < 9)
    return Err(fmt::format("File permissions for {} are {} and length >={} expected",
                           strconv::Quote(path), strconv::Quote(perms), 9));
  if (strict) {
    if (perms != kStrictPermissions)
      return Err(fmt::format("File permissions for {} are {} and expected {}", strconv::Quote(path),
                             strconv::Quote(perms), strconv::Quote(kStrictPermissions)));
    return {};
  }
  // Mode 0755 is "rwxr-xr-x" and fails at the last position; 0750 passes.
  for (size_t i = 0; i < perms.size(); ++i) {
    if (kLoosestPermissions[i] == '-' && perms[i] != '-')
      return Err(fmt::format("File permissions for {} are {} and that's more permissive than {}",
                             strconv::Quote(path), strconv::Quote(perms),
                             strconv::Quote(kLoosestPermissions)));
  }
  return {};
}

// The buffer size is rounded down: 2621440 bytes gives "2", and anything under 1 MiB gives "0".
// The filter is a single argument and no shell is involved, so its spaces and parentheses need no
// quoting.
std::vector<std::string> HelperArgs(int64_t bufferSize, int snaplen, const std::string& filter) {
  return {"-i",  "any",
          "-B",  std::to_string(bufferSize / 1048576),
          "-s",  std::to_string(snaplen),
          "-q",  "-p",
          "-n",  "-w",
          "-",   "-f",
          filter};
}

Result<HelperProcess::Started> HelperProcess::Start(const std::string& path,
                                                    const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of other programs the agent starts. A stray copy of a
  // write end would stop the reader from ever seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Err(fmt::format("error creating pipe: {}", std::strerror(errno)));
  // The helper's own complaints go to the agent's log, where an operator looks, instead
  // of to a standard error that a service manager may not keep.
  int errFds[2];
  if (::pipe2(errFds, O_CLOEXEC) != 0) {
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Err(fmt::format("error creating pipe: {}", std::strerror(err)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates lose the close-on-exec flag and so survive the exec. Actions run in the order
  // they were added, so both must come before the one that closes the higher descriptors.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
  // Nothing of the agent (log file, lock file, sockets) reaches the privileged helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. Without this reset, a helper started
  // from a thread that blocks SIGTERM would not react to Stop until it is killed.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group: the helper ends when the agent tells it to, not on a key press
  // meant for the agent.
  posix_spawnattr_setpgroup(&attr, 0);
  // Attributes set above take effect only when their flag is given here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The pointers borrow from `path` and `args`, which outlive the spawn call. The first entry is
  // the program name, and the null marks the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The write ends belong to the helper alone: once it exits, the readers see the end.
  ::close(fds[1]);
  ::close(errFds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(errFds[0]);
    return Err(
        fmt::format("Pcap Helper exec {} failed: {}", strconv::Quote(path), std::strerror(rc)));
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<HelperProcess> p(new HelperProcess());
  p->pid_ = pid;
  return Started{std::move(p), fds[0], errFds[0]};
}

// Neither signals nor collects the process; Stop and Wait have to do that beforehand.
HelperProcess::~HelperProcess() = default;

int HelperProcess::Wait(int* signal) {
  // Wait without collecting first, so that Stop never signals a process id that the
  // system may already have given to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    // Set between the two waits, while the ended process still holds its id. From here on
    // signalIfRunning refuses to send.
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  int status = 0;
  // Does not block for long, as the process has already ended; this call releases its id.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Written only on this path; after a normal exit the caller's variable is unchanged.
  if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return -1;
}

bool HelperProcess::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

bool HelperProcess::signalIfRunning(int sig) {
  // The lock is held across kill(), so Wait cannot get past setting `exited_` and free the id
  // between the check and the signal.
  std::lock_guard lock(mu_);
  if (exited_) return false;
  return ::kill(pid_, sig) == 0;
}

void HelperProcess::Stop(std::chrono::milliseconds grace) {
  if (!signalIfRunning(SIGTERM)) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls about every 20 ms. `exited_` changes only through Wait, so with no other thread in Wait
  // the full grace passes even if the helper has ended.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Does nothing if the exit was noted in the meantime. Stop returns without waiting for the kill
  // to take effect; Wait sees the result.
  signalIfRunning(SIGKILL);
}

}  // namespace qv::capture
