/*
 * Builds and converts the metric records: Set fills a Sample, Flatten turns it into the list that
 * the senders encode, and the string helpers prepare outside text for use within metric names.
 */
#include "output/telemetry.h"

#include <nlohmann/json.hpp>

namespace qv {

Ts Ts::Now() {
  return FromTime(std::chrono::system_clock::now());
}

Ts Ts::FromTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts{static_cast<uint32_t>(secs)};
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(Seconds));
}

void Sample::Set(std::string name, double value, char type) {
  // The lookup has to come before the move below: it copies name into the map as the key.
  Specimen& sp = Points[name];
  sp.Name = std::move(name);
  sp.Value = value;
  sp.Type = type;
}

void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{
      {"host", o.Host}, {"name", o.Name}, {"value", o.Value}, {"ts", o.Timestamp.Seconds}};
}

std::vector<Observation> Flatten(Sample&& s) {
  std::vector<Observation> out;
  out.reserve(s.Points.size());
  // The map keys stay intact, but the specimens' names are moved out, so the sample must not be
  // flattened twice.
  for (auto& [key, sp] : s.Points) {
    out.push_back(Observation{.Host = s.Host,
                              .Name = std::move(sp.Name),
                              .Value = sp.Value,
                              .Type = sp.Type,
                              .Timestamp = s.Timestamp,
                              .Rate = 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // A trailing '_' is kept: "Main DB (x)" gives "main_db_x_". Text without one usable byte
      // gives an empty result.
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inDigits = false;
  // inDigits tells whether the previous byte was a digit, so "shard12_2024" gives "shard?_?".
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!inDigits) {
      out += '?';
    }
    inDigits = digit;
  }
  return out;
}

}  // namespace qv
