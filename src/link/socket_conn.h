// The local connection to the metrics agent: a Unix-domain stream socket at a path in the
// run directory (where the agent's documented platform uses a named pipe), with the same
// dialing contract: retry while the peer is absent or busy until a time limit, then a
// time-out error.
//
// Query text goes over this connection, so dialing checks who listens before handing the
// connection out: the socket file must not be a symbolic link, and the peer process must
// run as root, as our own user or as the account named for the metrics agent (SO_PEERCRED).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::link {

struct PipeError {
  std::string msg;
  bool timeout = false;
  // The peer or the socket file failed the safety checks.
  bool refused = false;

  bool Timeout() const { return timeout; }
  bool Temporary() const { return false; }
};

// Who may listen on the socket (the metrics agent receives query texts): root, this
// process's own user, and the account the operator names for the metrics agent.
struct PeerPolicy {
  std::optional<uint32_t> allowedUid;  // the named account's uid, when one is named
  std::string account;                 // the account as the operator named it
};

class SocketConn {
 public:
  using Clock = std::chrono::steady_clock;

  SocketConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~SocketConn();
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  // Up to `n` bytes; 0 at the end of input (the peer closed, or Close was called).
  std::expected<std::size_t, PipeError> Read(char* buf, std::size_t n);
  // Exactly `n` bytes, or the error ("EOF" at the end of input).
  Status ReadFull(char* buf, std::size_t n);
  // Every byte of `data`, or the error.
  Status Write(std::string_view data);
  // Ends the connection in both directions; a Read or Write blocked in another task
  // returns at once. The descriptor itself is released with the last owner.
  void Close();

  void SetDeadline(std::optional<Clock::time_point> t);
  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetWriteDeadline(std::optional<Clock::time_point> t);

  const std::string& Addr() const { return addr_; }

 private:
  // Waits for the descriptor to become ready before a deadline; false on time-out.
  std::expected<bool, PipeError> waitReady(short events, std::optional<Clock::time_point> deadline);

  int fd_;
  std::string addr_;
  std::mutex mu_;  // guards the deadlines
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

using Conn = std::shared_ptr<SocketConn>;

// Connects to the socket at `path`, retrying while it is absent or busy until `limit`
// has passed: then the time-out error "Timed out waiting for pipe '%s' to come
// available". A path that cannot be a socket address gives "Invalid pipe address
// '%s'.", a socket file or peer that fails the safety checks a `refused` error.
std::expected<Conn, PipeError> DialTimeout(const std::string& path, std::chrono::milliseconds limit,
                                           const PeerPolicy& peers = {});

// The uid of an account given by name or number; an error naming it when there is none.
Result<uint32_t> AccountUid(std::string_view account);

// The option that names the account the metrics agent runs as.
inline constexpr std::string_view kMetricsAgentUserOption = "metrics-agent-user";

// Whether `path` fits a Unix socket address (non-empty, no zero byte, short enough).
bool UsableSocketPath(std::string_view path);

}  // namespace qv::link
