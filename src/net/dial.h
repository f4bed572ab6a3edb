// Outbound TCP connections: the direct dialer with its time-outs, the dialer interface
// proxies implement, and reads and writes that never wait past a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::net {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kDialTimeout{30};
// TCP keep-alive period: three quarters of the dial timeout.
inline constexpr milliseconds kKeepAlive{22500};
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{15};
inline constexpr std::chrono::seconds kIdleConnTimeout{180};
inline constexpr std::chrono::seconds kClientTimeout{60};

// An owned socket; closed when dropped unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads exactly out.size() bytes before `deadline`. Errors: "EOF" when the peer closed
// before the first byte, "unexpected EOF" after some, "i/o timeout" at the deadline.
Status ReadFull(int fd, std::span<uint8_t> out, Clock::time_point deadline);
// Writes all of `data` before `deadline` ("i/o timeout" past it).
Status WriteAll(int fd, std::span<const uint8_t> data, Clock::time_point deadline);

// Anything that opens a stream connection to "host:port".
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<UniqueFd> Dial(std::string_view network, std::string_view address) const = 0;
};

// Connects directly within `dialTimeout` (each address of the host in turn), with TCP
// keep-alive. `rwTimeout` is reported in the failure line only: connections carry no
// per-read deadline of their own. A failure is logged at debug level and returned.
Result<UniqueFd> Dial(bool withContext, std::string_view network, std::string_view address,
                      std::chrono::nanoseconds dialTimeout, std::chrono::nanoseconds rwTimeout);

// The direct dialer: Dial with its two time-outs.
class timeoutCapableDialer final : public Dialer {
 public:
  timeoutCapableDialer(std::chrono::nanoseconds dial, std::chrono::nanoseconds rw)
      : dialTimeout_(dial), rwTimeout_(rw) {}
  Result<UniqueFd> Dial(std::string_view network, std::string_view address) const override;

 private:
  std::chrono::nanoseconds dialTimeout_;
  std::chrono::nanoseconds rwTimeout_;
};

// The process's direct dialer (30 s dial timeout, no read/write deadline).
std::shared_ptr<const Dialer> Direct();

}  // namespace qv::net
