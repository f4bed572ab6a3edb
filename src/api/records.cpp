/*
 * Converts the API's record structs to and from nlohmann::json and builds new events. The library
 * finds each to_json and from_json by argument type, so nested records, such as the tasks in an
 * AgentStatus, convert through their own pair. Some writers drop fields that hold their empty
 * value and most readers leave a field alone when its key is missing, so a record comes back whole
 * only when read into a freshly constructed struct.
 */
#include "api/records.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "output/telemetry.h"

namespace qv::api {

namespace {

// A 64-bit number written as decimal text inside quotes; a bare number is accepted too.
std::string quoted(uint64_t v) { return std::to_string(v); }
// Reads both "42" and 42 as 42. Text that does not start with a number makes std::stoull throw
// std::invalid_argument, and a number too large throws std::out_of_range, which ends the whole
// conversion.
uint64_t unquote(const nlohmann::json& j) {
  if (j.is_string()) return std::stoull(j.get<std::string>());
  return j.get<uint64_t>();
}

// Leaves `out` as it was when the key is absent or null, or when `j` is not an object, so defaults
// survive partial input. A value that get_to cannot convert, such as text for a number, still
// throws.
template <typename T>
void getIf(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const AgentTaskStatus& v) {
  j = {{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}
void from_json(const nlohmann::json& j, AgentTaskStatus& v) {
  getIf(j, "name", v.Name);
  getIf(j, "status", v.Status);
  getIf(j, "event", v.Event);
  getIf(j, "ts", v.Ts);
}

void to_json(nlohmann::json& j, const AgentStatus& v) {
  j = {{"pid", v.Pid},     {"version", v.Version}, {"started", v.Started},
       {"sha", v.Sha},     {"ts", v.Ts},           {"tasks", v.Tasks}};
}
void from_json(const nlohmann::json& j, AgentStatus& v) {
  getIf(j, "pid", v.Pid);
  getIf(j, "version", v.Version);
  getIf(j, "started", v.Started);
  getIf(j, "sha", v.Sha);
  getIf(j, "ts", v.Ts);
  getIf(j, "tasks", v.Tasks);
}

void to_json(nlohmann::json& j, const AgentFeature& v) {
  j = {{"name", v.Name},         {"description", v.Description}, {"state", v.State},
       {"severity", v.Severity}, {"extra", v.StateExtra}};
  // The order of these assignments does not show in the output, because nlohmann::json keeps
  // object keys sorted.
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
  j["ts"] = v.Ts;
}
void from_json(const nlohmann::json& j, AgentFeature& v) {
  getIf(j, "name", v.Name);
  getIf(j, "description", v.Description);
  getIf(j, "state", v.State);
  getIf(j, "severity", v.Severity);
  getIf(j, "extra", v.StateExtra);
  getIf(j, "attributes", v.Attributes);
  getIf(j, "ts", v.Ts);
}

void to_json(nlohmann::json& j, const Event& v) {
  j = {{"start", v.Start}, {"uuid", v.Uuid}, {"host", v.Host}, {"type", v.Type}};
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  j["digest"] = quoted(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}
void from_json(const nlohmann::json& j, Event& v) {
  getIf(j, "start", v.Start);
  getIf(j, "uuid", v.Uuid);
  getIf(j, "host", v.Host);
  getIf(j, "type", v.Type);
  getIf(j, "category", v.Category);
  getIf(j, "group", v.Group);
  getIf(j, "metric", v.Metric);
  getIf(j, "duration", v.Duration);
  getIf(j, "level", v.Level);
  getIf(j, "score", v.Score);
  // Bypasses getIf because get_to would reject the quoted form for an integer field.
  if (auto it = j.find("digest"); it != j.end() && !it->is_null()) v.Digest = unquote(*it);
  getIf(j, "message", v.Message);
  getIf(j, "meta", v.Meta);
  getIf(j, "action", v.Action);
  getIf(j, "alert", v.Alert);
  getIf(j, "internal", v.Internal);
  getIf(j, "resolved", v.Resolved);
}

void to_json(nlohmann::json& j, const Query& v) {
  j = {{"id", quoted(v.Id)},
       {"created", v.Created},
       {"type", v.Type},
       {"digest", v.Digest},
       {"tags", nlohmann::json(v.Tags)}};
  if (v.Tags.empty()) j["tags"] = nlohmann::json::object();
}
void from_json(const nlohmann::json& j, Query& v) {
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) v.Id = unquote(*it);
  getIf(j, "created", v.Created);
  getIf(j, "type", v.Type);
  getIf(j, "digest", v.Digest);
  getIf(j, "tags", v.Tags);
}

void to_json(nlohmann::json& j, const RuleResult& v) {
  j = {{"id", v.Id}};
  if (!v.Message.empty()) j["message"] = v.Message;
}
void from_json(const nlohmann::json& j, RuleResult& v) {
  getIf(j, "id", v.Id);
  getIf(j, "message", v.Message);
}

void to_json(nlohmann::json& j, const ExplainError& v) {
  j = {{"code", v.Code}, {"codeStr", v.CodeStr}, {"message", v.Message}};
}
void from_json(const nlohmann::json& j, ExplainError& v) {
  getIf(j, "code", v.Code);
  getIf(j, "codeStr", v.CodeStr);
  getIf(j, "message", v.Message);
}

void to_json(nlohmann::json& j, const ConfigElem& v) {
  j = nlohmann::json::object();
  // The key is present even without a value: null means unset, which keeps it apart from an empty
  // string.
  j["value"] = v.Value ? nlohmann::json(*v.Value) : nlohmann::json(nullptr);
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}
// Unlike the getIf fields, Value is cleared when its key is missing or null, so reading into a
// used element cannot keep an old value.
void from_json(const nlohmann::json& j, ConfigElem& v) {
  if (auto it = j.find("value"); it != j.end() && !it->is_null())
    v.Value = it->get<std::string>();
  else
    v.Value.reset();
  getIf(j, "source", v.Source);
  getIf(j, "sensitive", v.Sensitive);
}

void to_json(nlohmann::json& j, const ConfigData& v) {
  // Starts from an empty object so that a report without options gives {"Elems":{}}.
  j = {{"Elems", nlohmann::json::object()}};
  for (const auto& [name, elem] : v.Elems) j["Elems"][name] = elem;
}
void from_json(const nlohmann::json& j, ConfigData& v) { getIf(j, "Elems", v.Elems); }

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 only on success; anything else throws, so an identifier is never built
  // from the zero-filled buffer.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("uuid: the system's random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // High half first: byte 0xa7 becomes "a7". No dashes are added and no version bits are set.
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Fields not set here keep their defaults, so the event serializes without category, action,
// alert, internal or resolved until the caller fills them in.
Event NewEvent(uint64_t host, std::string type, std::string level, std::string message) {
  Event e;
  e.Start = Ts::Now().Seconds;
  e.Uuid = NewUUID();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

}  // namespace qv::api
