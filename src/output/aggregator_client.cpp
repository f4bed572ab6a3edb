#include "output/aggregator_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace qv::aggregator {
namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

// Owns one socket descriptor.
class socketFd {
 public:
  explicit socketFd(int fd = -1) : fd_(fd) {}
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  ~socketFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Result<std::size_t> sendDatagram(const socketFd& fd, std::span<const char> data,
                                 const sockaddr* dst, socklen_t dstLen, int flags,
                                 std::string_view what) {
  if (fd.get() < 0) return Err(fmt::format("{}: use of closed network connection", what));
  for (;;) {
    ssize_t n = ::sendto(fd.get(), data.data(), data.size(), flags, dst, dstLen);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Err(fmt::format("{}: {}", what, errnoText(errno)));
  }
}

// Splits "host:port" or "[v6 host]:port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Err(fmt::format("address {}: {}", addr, why)); };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string formatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(in4->sin_port));
}

class udpclient : public Client {
 public:
  static Result<std::unique_ptr<Client>> Make(std::string_view network, std::string_view address) {
    auto hp = splitHostPort(address);
    if (!hp) return Err(hp.error());
    addrinfo hints{};
    hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
    if (int rc = ::getaddrinfo(host, hp->second.c_str(), &hints, &res); rc != 0) {
      return Err(fmt::format("lookup {}: {}", address, ::gai_strerror(rc)));
    }
    auto c = std::unique_ptr<udpclient>(new udpclient);
    std::memcpy(&c->dst_, res->ai_addr, res->ai_addrlen);
    c->dstLen_ = res->ai_addrlen;
    int family = res->ai_family;
    ::freeaddrinfo(res);

    // A local socket on an ephemeral port of the destination's family.
    c->conn_.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (c->conn_.get() < 0) return Err(fmt::format("listen udp :0: {}", errnoText(errno)));
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    socklen_t localLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(c->conn_.get(), reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
      return Err(fmt::format("listen udp :0: {}", errnoText(errno)));
    }
    // Connected, the socket learns from the destination host that nothing listens there
    // (the next write fails with "Connection refused"): an absent aggregator shows up as
    // write errors instead of datagrams that vanish without a trace.
    if (::connect(c->conn_.get(), reinterpret_cast<const sockaddr*>(&c->dst_), c->dstLen_) != 0) {
      return Err(fmt::format("dial udp {}: {}", address, errnoText(errno)));
    }
    c->addr_ = formatSockaddr(c->dst_);
    return std::unique_ptr<Client>(std::move(c));
  }

  std::string Addr() const override { return addr_; }
  void Close() override { conn_.reset(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const char> data) override {
    return sendDatagram(conn_, data, nullptr, 0, 0, "write udp " + addr_);
  }

 private:
  udpclient() = default;
  socketFd conn_;
  sockaddr_storage dst_{};
  socklen_t dstLen_ = 0;
  std::string addr_;
};

// A Unix datagram socket. Unlike UDP, a local receiver with a full queue would block the
// sender, so writes never wait: a datagram that cannot be queued at once is an error.
class unixclient : public Client {
 public:
  static Result<std::unique_ptr<Client>> Make(std::string_view path) {
    auto c = std::unique_ptr<unixclient>(new unixclient);
    if (path.empty() || path.size() >= sizeof(c->dst_.sun_path)) {
      return Err(fmt::format("dial unixgram {}: invalid socket path length", path));
    }
    c->dst_.sun_family = AF_UNIX;
    std::memcpy(c->dst_.sun_path, path.data(), path.size());
    c->path_ = std::string(path);
    c->conn_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (c->conn_.get() < 0) {
      return Err(fmt::format("dial unixgram {}: {}", path, errnoText(errno)));
    }
    return std::unique_ptr<Client>(std::move(c));
  }

  std::string Addr() const override { return path_; }
  void Close() override { conn_.reset(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const char> data) override {
    return sendDatagram(conn_, data, reinterpret_cast<const sockaddr*>(&dst_), sizeof dst_,
                        MSG_DONTWAIT, "write unixgram " + path_);
  }

 private:
  unixclient() = default;
  socketFd conn_;
  sockaddr_un dst_{};
  std::string path_;
};

// The test sink's buffer is process-wide; the lock only keeps concurrent tests honest.
struct dummySink {
  std::mutex mu;
  std::string buf;
};
dummySink& sink() {
  static dummySink s;
  return s;
}

class dummyClient : public Client {
 public:
  dummyClient() {
    std::lock_guard lock(sink().mu);
    sink().buf.clear();
  }
  std::string Addr() const override { return "dummy"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const char> data) override {
    std::lock_guard lock(sink().mu);
    sink().buf.append(data.data(), data.size());
    if (data.empty() || data.back() != '\n') sink().buf += '\n';
    return data.size();
  }
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) return std::unique_ptr<Client>(new dummyClient);
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return udpclient::Make(network, address);
  }
  if (network == "unix") return unixclient::Make(address);
  if (network == "auto") {
    if (!address.empty() && address.front() == '/') return unixclient::Make(address);
    return udpclient::Make("udp", address);
  }
  throw std::invalid_argument("unsupported network type: " + std::string(network));
}

std::string DummyClientBuffer() {
  std::lock_guard lock(sink().mu);
  return sink().buf;
}

}  // namespace qv::aggregator
