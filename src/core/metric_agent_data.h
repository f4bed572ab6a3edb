// Server variables and connection facts pushed to this agent by the sibling metrics agent.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

enum MetricAgentDataType : uint8_t {
  MetricAgentDataIgnored = 0,
  MetricAgentDataServerVar = 1,
};

struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

}  // namespace qv
