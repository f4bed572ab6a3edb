// Connection events the sniffers report to the statistics task.
#pragma once

#include <cstdint>

namespace qv::tcp {

enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,       // created by a client SYN
  ConnOpenNoSyn = 2,     // created by any other packet
  ConnOpenHint = 3,      // never sent here
  ConnCloseFin = 4,      // FIN seen
  ConnCloseRst = 5,      // RST without FIN
  ConnCloseLru = 6,      // evicted to make room
  ConnCloseHint = 7,     // never sent here
  ConnCloseDecoder = 8,  // never sent here
  ConnEncrypted = 9,     // the handler found the traffic undecodable
};

}  // namespace qv::tcp
