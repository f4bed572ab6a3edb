// The JSON records exchanged with the monitoring service's API.
//
// Keys are written exactly as the service expects them; a few are left out when they hold
// their zero value, and 64-bit identifiers the service reads as text are written as
// decimal numbers inside quotes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::api {

// One line of the check-in task table.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;

  bool operator==(const AgentTaskStatus&) const = default;
};

// The process facts posted with every check-in.
struct AgentStatus {
  int Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

// One user-visible feature as published.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;                         // key "extra"
  std::map<std::string, std::string> Attributes;  // absent when empty
  uint32_t Ts = 0;

  bool operator==(const AgentFeature&) const = default;
};

// An event shown to the user (startup, shutdown, capture warnings).
struct Event {
  uint32_t Start = 0;
  std::string Uuid;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // absent when empty
  std::string Group;     // an empty group is sent as "system"
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // quoted
  std::string Message;
  std::string Meta;
  std::string Action;  // absent when empty
  uint32_t Alert = 0;  // absent when 0
  bool Internal = false;
  bool Resolved = false;
};

// A query digest announced to the service.
struct Query {
  uint64_t Id = 0;  // quoted
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::map<std::string, std::vector<std::string>> Tags;
};

// A sample filter rule a sample failed.
struct RuleResult {
  std::string Id;
  std::string Message;  // absent when empty
};

struct ExplainError {
  int Code = 0;
  std::string CodeStr;
  std::string Message;
};

// One option of the configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // absent when empty
  bool Sensitive = false;            // absent when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // key "Elems"
};

void to_json(nlohmann::json& j, const AgentTaskStatus& v);
void from_json(const nlohmann::json& j, AgentTaskStatus& v);
void to_json(nlohmann::json& j, const AgentStatus& v);
void from_json(const nlohmann::json& j, AgentStatus& v);
void to_json(nlohmann::json& j, const AgentFeature& v);
void from_json(const nlohmann::json& j, AgentFeature& v);
void to_json(nlohmann::json& j, const Event& v);
void from_json(const nlohmann::json& j, Event& v);
void to_json(nlohmann::json& j, const Query& v);
void from_json(const nlohmann::json& j, Query& v);
void to_json(nlohmann::json& j, const RuleResult& v);
void from_json(const nlohmann::json& j, RuleResult& v);
void to_json(nlohmann::json& j, const ExplainError& v);
void from_json(const nlohmann::json& j, ExplainError& v);
void to_json(nlohmann::json& j, const ConfigElem& v);
void from_json(const nlohmann::json& j, ConfigElem& v);
void to_json(nlohmann::json& j, const ConfigData& v);
void from_json(const nlohmann::json& j, ConfigData& v);

// 16 random bytes from the system's cryptographic source as 32 lower-case hex digits.
std::string NewUUID();

// An event of the agent: the current second, a new identifier and the host.
Event NewEvent(uint64_t host, std::string type, std::string level, std::string message);

}  // namespace qv::api
