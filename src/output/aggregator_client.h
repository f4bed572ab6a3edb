// Transports to the metrics aggregator.
//
// Datagram clients only: a UDP client for "host:port" addresses, a Unix datagram client for
// addresses that start with "/", and an in-process sink for tests. Writes never wait for a
// slow receiver; a datagram that cannot leave at once is a write error the sender counts.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::aggregator {

// The address that selects the in-process test sink, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

class Client {
 public:
  virtual ~Client() = default;
  // Text form of the destination.
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;
  // True for datagram transports: every Write is one message.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection; nothing to do for datagrams.
  virtual void Reset() = 0;
  // Sends the bytes; returns how many were written.
  virtual Result<std::size_t> Write(std::span<const char> data) = 0;
};

// network: "udp", "udp4", "udp6", "unix" or "auto" (a leading '/' means a Unix socket
// path, anything else host:port). Any other network name is a programming fault and
// throws std::invalid_argument("unsupported network type: " + network).
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// What the test sink has received since the last sink was created.
std::string DummyClientBuffer();

}  // namespace qv::aggregator
