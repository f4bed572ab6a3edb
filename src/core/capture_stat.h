// Capture statistics as a capture source reports them. They live below every folder
// because the capture code fills them and the statistics tasks read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv::capture {

// The end-of-data error text, returned when a search or listing finds nothing and when
// a capture source has no more statistics to give.
inline constexpr const char* kEndOfData = "EOF";

struct Stat {
  std::map<std::string, uint32_t> DecodeErr;  // by kind name; only non-zero kinds
  uint32_t Captured = 0;
  uint32_t Received = 0;
  uint32_t Dropped = 0;
  uint32_t IfDropped = 0;
  uint32_t ConnTracked = 0;  // filled by the connection sniffer

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", with the
  // sum of the decode failures on the DecodeErr line.
  std::string String() const;
};

}  // namespace qv::capture
