/*
 * Opens TCP connections with a time limit and moves exact byte counts over them. Sockets are
 * created non-blocking, so a connect, read or write first tries the system call and polls only
 * when the kernel has no answer yet. One absolute deadline runs through the steps of an operation,
 * so retries and partial transfers do not extend it. Failures travel back as text, and dialDirect
 * prefixes its own with the network and address.
 */
#include "net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/duration.h"
#include "core/log.h"
#include "net/url.h"

namespace qv::net {

namespace {

// strerror in the lower-case form the rest of the messages use.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Whole milliseconds left for poll, rounded down: with 0.9 ms to go this gives 0, which waitFor
// reports as a timeout. The cap of 1 << 30 keeps a distant deadline from overflowing int.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on fd until the deadline; "" when ready.
std::string waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int left = msLeft(deadline);
    if (left == 0) return "i/o timeout";
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    // Error and hang-up events count as ready too; the caller's next system call on the socket
    // reveals them.
    if (n > 0) return "";
    if (n == 0) return "i/o timeout";
    // A signal only restarts the loop, which recomputes the time left.
    if (errno != EINTR) return errnoText(errno);
  }
}

// Results are ignored, so a refused option does not fail the connection. The kernel takes these
// times in whole seconds.
void setKeepAlive(int fd) {
  int on = 1;
  int idle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kKeepAlive).count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
}

Result<UniqueFd> connectOne(const addrinfo& ai, Clock::time_point deadline) {
  UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return Err("socket: " + errnoText(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Err("connect: " + errnoText(errno));
    // Writability means only that the connect attempt has ended, well or badly; SO_ERROR then
    // tells which.
    if (auto why = waitFor(fd.get(), POLLOUT, deadline); !why.empty()) return Err(why);
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Err("connect: " + errnoText(err));
  }
  setKeepAlive(fd.get());
  return fd;
}

Result<UniqueFd> dialDirect(std::string_view network, std::string_view address,
                            std::chrono::nanoseconds timeout) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Err(fmt::format("dial {} {}: unknown network {}", network, address, network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Err(fmt::format("dial {} {}: {}", network, address, hp.error()));
  // Set once for the whole list: an address that uses up the time leaves none for those after it.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host, as in ":80", is passed as null, which without AI_PASSIVE resolves to loopback.
  int rc =
      ::getaddrinfo(hp->Host.empty() ? nullptr : hp->Host.c_str(), hp->Port.c_str(), &hints, &list);
  if (rc != 0)
    return Err(
        fmt::format("dial {} {}: lookup {}: {}", network, address, hp->Host, ::gai_strerror(rc)));
  // Frees the list on every return below, including the one from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  std::string last = "no address";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(*ai, deadline);
    if (fd) return fd;
    last = fd.error();
    if (Clock::now() >= deadline) break;
  }
  return Err(fmt::format("dial {} {}: {}", network, address, last));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Succeeds only when `out` is full; an empty `out` succeeds without touching the socket. For 16
// bytes wanted, a peer closing before the first gives "EOF", and one closing after 10 gives
// "unexpected EOF".
Status ReadFull(int fd, std::span<uint8_t> out, Clock::time_point deadline) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Err(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(errnoText(errno));
    if (auto why = waitFor(fd, POLLIN, deadline); !why.empty()) return Err(why);
  }
  return {};
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could end
// the process. After a failure part of the data may already be sent.
Status WriteAll(int fd, std::span<const uint8_t> data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(errnoText(errno));
    if (auto why = waitFor(fd, POLLOUT, deadline); !why.empty()) return Err(why);
  }
  return {};
}

Result<UniqueFd> Dial(bool withContext, std::string_view network, std::string_view address,
                      std::chrono::nanoseconds dialTimeout, std::chrono::nanoseconds rwTimeout) {
  auto conn = dialDirect(network, address, dialTimeout);
  if (!conn)
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", withContext, network, address,
                FormatDuration(dialTimeout), FormatDuration(rwTimeout), conn.error());
  return conn;
}

Result<UniqueFd> timeoutCapableDialer::Dial(std::string_view network,
                                            std::string_view address) const {
  return net::Dial(false, network, address, dialTimeout_, rwTimeout_);
}

std::shared_ptr<const Dialer> Direct() {
  // Built on the first call and shared by all callers afterwards.
  static const auto direct =
      std::make_shared<const timeoutCapableDialer>(kDialTimeout, std::chrono::nanoseconds(0));
  return direct;
}

}  // namespace qv::net
