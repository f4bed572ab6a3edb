// The TCP server ports a capture file holds traffic for, busiest first: what a user needs
// to pick a binding when the one given matched nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::capture {

struct PortCount {
  uint16_t Port = 0;
  uint64_t Packets = 0;  // TCP packets to or from the port
};

// A port counts as a server port when a connection was opened to it (SYN to it, or SYN
// and ACK from it); in a capture without handshakes, the lower port of each packet's pair
// stands in (clients use high ephemeral ports). At most `top` ports, ties by port number.
Result<std::vector<PortCount>> BusiestServerPorts(const std::string& captureFile, size_t top);

}  // namespace qv::capture
