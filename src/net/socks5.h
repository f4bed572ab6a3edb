// SOCKS version 5 (RFC 1928) with username/password authentication (RFC 1929): a
// dialer whose connections are tunnels through the proxy at `addr`.
#pragma once

#include <memory>
#include <string>

#include "net/dial.h"

namespace qv::net {

class socks5 final : public Dialer {
 public:
  std::string user;
  std::string password;
  std::string network = "tcp";
  std::string addr;  // the proxy's host and port
  std::shared_ptr<const Dialer> forward;
  // The whole handshake (greeting, authentication, connect) must finish within this
  // time, so a proxy that stalls or closes half-way cannot hold the caller.
  milliseconds handshakeTimeout = kDialTimeout;

  // A connection carrying the tunnelled stream to `address` ("host:port").
  Result<UniqueFd> Dial(std::string_view network, std::string_view address) const override;

 private:
  Status handshake(int fd, std::string_view host, uint16_t port) const;
};

}  // namespace qv::net
