// A full-text query sample, the record forwarded to the sibling metrics agent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct RuleResult {
  std::string Id;
  std::string Message;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::string Plan;  // the event's plan text; empty when there is none
  std::vector<RuleResult> FailedRules;
  std::optional<qv::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;
  std::string TextEmptyReason;
};

using QuerySamplePtr = std::shared_ptr<const QuerySample>;

}  // namespace qv
