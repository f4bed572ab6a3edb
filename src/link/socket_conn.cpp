/*
 * Dials the metrics agent's Unix socket and wraps the connection in reads and writes with
 * deadlines. DialTimeout checks the path, then repeats single attempts until one connects, one
 * fails for good or the limit passes. An attempt examines the socket file, connects and checks the
 * peer's uid before a SocketConn takes over the descriptor. Read and Write copy their deadline
 * under the lock and wait without holding it, so another task can change deadlines meanwhile.
 */
#include "link/socket_conn.h"

#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

namespace qv::link {

namespace {

std::string timedOut(const std::string& path) {
  return fmt::format("Pipe IO timed out waiting for '{}'", path);
}

}  // namespace

// The strict comparison leaves room for the terminating zero: on Linux sun_path has 108 bytes, so
// 107 is the longest path accepted. attempt copies the path without a check of its own and relies
// on this one.
bool UsableSocketPath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos &&
         path.size() < sizeof(sockaddr_un{}.sun_path);
}

SocketConn::~SocketConn() {
  ::close(fd_);
}

void SocketConn::Close() {
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketConn::SetDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard l(mu_);
  readDeadline_ = writeDeadline_ = t;
}
void SocketConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard l(mu_);
  readDeadline_ = t;
}
void SocketConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard l(mu_);
  writeDeadline_ = t;
}

std::expected<bool, PipeError> SocketConn::waitReady(short events,
                                                     std::optional<Clock::time_point> deadline) {
  // Without a deadline there is no poll; the recv or send that follows does the blocking.
  if (!deadline) return true;
  for (;;) {
    // Rounded up, so that 0.2 ms left becomes a wait of 1 ms and not a time-out before the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
    // Hang-up and error conditions also count as ready; the recv or send that follows reports what
    // happened. A result of 0 or an interrupted poll goes round again and recomputes the time
    // left.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR)
      return std::unexpected(PipeError{fmt::format("poll {}: {}", addr_, std::strerror(errno))});
  }
}

std::expected<std::size_t, PipeError> SocketConn::Read(char* buf, std::size_t n) {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard l(mu_);
    // Copied once per call: a deadline changed during the wait takes effect from the next Read.
    deadline = readDeadline_;
  }
  for (;;) {
    auto ready = waitReady(POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(PipeError{timedOut(addr_), true});
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    // A connection reset is the broken pipe of the other platform: the end of input.
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    return std::unexpected(PipeError{fmt::format("read {}: {}", addr_, std::strerror(errno))});
  }
}

Status SocketConn::ReadFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = Read(buf + got, n - got);
    if (!r) return Err(r.error().msg);
    // An end before the first byte is a plain "EOF", one in the middle of the request "unexpected
    // EOF". With n = 10, a peer that closes after 4 bytes gives the second.
    if (*r == 0) return Err(got == 0 ? "EOF" : "unexpected EOF");
    got += *r;
  }
  return {};
}

Status SocketConn::Write(std::string_view data) {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard l(mu_);
    deadline = writeDeadline_;
  }
  while (!data.empty()) {
    auto ready = waitReady(POLLOUT, deadline);
    if (!ready) return Err(ready.error().msg);
    if (!*ready) return Err(timedOut(addr_));
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; by default it would raise
    // SIGPIPE and end the process.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("write {}: {}", addr_, std::strerror(errno)));
    }
    // send may take only part of the data, so the loop goes on with the rest; empty data succeeds
    // without touching the socket.
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

namespace {

// Retry leaves the error empty, because DialTimeout writes its own time-out message; Failed always
// comes with one.
enum class Attempt { Connected, Retry, Failed };

// One connection attempt; `out` receives the connection or the error.
Attempt attempt(const std::string& path, const PeerPolicy& peers, Conn& conn, PipeError& err) {
  struct stat st {};
  // lstat looks at the path itself; stat would follow a symbolic link and the test below would
  // never see one.
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file may still be created by a peer that is starting up; other errors end the
    // dial.
    if (errno == ENOENT) return Attempt::Retry;
    err = {fmt::format("stat {}: {}", path, std::strerror(errno))};
    return Attempt::Failed;
  }
  if (S_ISLNK(st.st_mode)) {
    err = {fmt::format("refusing socket '{}': it is a symbolic link", path), false, true};
    return Attempt::Failed;
  }
  if (!S_ISSOCK(st.st_mode)) {
    err = {fmt::format("'{}' is not a socket", path)};
    return Attempt::Failed;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = {fmt::format("socket: {}", std::strerror(errno))};
    return Attempt::Failed;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed above and the path is shorter than sun_path, so the copy stays
  // terminated.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    // Nobody listening yet, or the listener's backlog is full: the peer may come.
    if (e == ENOENT || e == ECONNREFUSED || e == EAGAIN) return Attempt::Retry;
    err = {fmt::format("dial unix {}: {}", path, std::strerror(e))};
    return Attempt::Failed;
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The credentials belong to this connected socket, so they describe the peer at the other end
  // and not the owner of the file.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    ::close(fd);
    err = {fmt::format("refusing socket '{}': peer credentials unavailable: {}", path,
                       std::strerror(e)),
           false, true};
    return Attempt::Failed;
  }
  uid_t self = ::geteuid();
  // With our uid 1000 and 998 allowed, a peer with uid 0, 1000 or 998 passes and one with 1001 is
  // refused. Without an allowed uid, 998 is refused too.
  if (cred.uid != 0 && cred.uid != self && (!peers.allowedUid || cred.uid != *peers.allowedUid)) {
    ::close(fd);
    const std::string named = peers.allowedUid ? fmt::format(" nor {} ({} {})", *peers.allowedUid,
                                                             kMetricsAgentUserOption, peers.account)
                                               : std::string();
    err = {fmt::format("refusing socket '{}': peer uid {} is neither root nor {}{}; if the "
                       "metrics agent runs as uid {}, set {} to its account",
                       path, cred.uid, self, named, cred.uid, kMetricsAgentUserOption),
           false, true};
    return Attempt::Failed;
  }
  // From here the SocketConn owns the descriptor; each earlier exit after socket succeeded closes
  // it by hand.
  conn = std::make_shared<SocketConn>(fd, path);
  return Attempt::Connected;
}

}  // namespace

Result<uint32_t> AccountUid(std::string_view account) {
  const std::string name(account);
  uint32_t uid = 0;
  const char* end = name.data() + name.size();
  if (!name.empty() && std::from_chars(name.data(), end, uid).ptr == end) return uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The function returns its error code directly instead of through errno; 0 with a null `found`
  // means that the account does not exist.
  const int e = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (e != 0) return Err(fmt::format("looking up account {}: {}", name, std::strerror(e)));
  if (found == nullptr) return Err(fmt::format("no account named {}", name));
  return static_cast<uint32_t>(found->pw_uid);
}

std::expected<Conn, PipeError> DialTimeout(const std::string& path, std::chrono::milliseconds limit,
                                           const PeerPolicy& peers) {
  using namespace std::chrono;
  if (!UsableSocketPath(path))
    return std::unexpected(PipeError{fmt::format("Invalid pipe address '{}'.", path)});
  auto deadline = steady_clock::now() + limit;
  // A limit of zero or less makes no attempt and goes straight to the time-out error.
  while (steady_clock::now() < deadline) {
    Conn conn;
    PipeError err;
    switch (attempt(path, peers, conn, err)) {
      case Attempt::Connected:
        return conn;
      case Attempt::Failed:
        return std::unexpected(std::move(err));
      case Attempt::Retry:
        break;
    }
    const auto left = deadline - steady_clock::now();
    // With 250 ms left the pause is 100 ms; with 60 ms left it is 59, which leaves time for one
    // last attempt.
    auto pause = left <= milliseconds(100) ? left - milliseconds(1)
                                           : steady_clock::duration(milliseconds(100));
    // An attempt here returns at once (nothing waits for the socket to appear), so the
    // last millisecond before the deadline is slept through instead of spun through.
    if (pause <= steady_clock::duration::zero()) pause = left;
    std::this_thread::sleep_for(pause);
  }
  return std::unexpected(
      PipeError{fmt::format("Timed out waiting for pipe '{}' to come available", path), true});
}

}  // namespace qv::link
