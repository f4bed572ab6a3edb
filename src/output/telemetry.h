// Metric records: what every metrics-producing task hands to the aggregator sender.
//
// A task builds one Sample per second, keyed by metric name; the sender flattens it into
// Observations, one per value, each carrying the sample's host and time stamp. The two
// name helpers turn outside text (database names, user names, client origins) into a
// component that is safe inside a dotted metric name.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A point in time as whole seconds since the Unix epoch, in 32 unsigned bits.
struct Ts {
  uint32_t Seconds = 0;

  // The current second, truncated to 32 bits.
  static Ts Now();
  static Ts FromTime(std::chrono::system_clock::time_point t);
  // Back to a UTC point in time.
  std::chrono::system_clock::time_point Time() const;

  auto operator<=>(const Ts&) const = default;
};

// Metric type letters.
inline constexpr char kTypeCount = 'c';    // a count or value for this second
inline constexpr char kTypeTotal = 'd';    // a running total since the producer started
inline constexpr char kTypeGauge = 'g';    // a gauge
inline constexpr char kTypeNanosUs = 't';  // nanoseconds, written as microseconds (text only)

// One metric value inside a sample.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = kTypeCount;
};

// One task's metrics for one second. The key of every point equals its specimen's Name;
// the ordered map keeps the datagrams of one sample in a stable order.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp;
  std::map<std::string, Specimen> Points;

  // Adds or replaces the point `name`.
  void Set(std::string name, double value, char type);
};

// The flattened form of one specimen.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = kTypeCount;
  Ts Timestamp;
  double Rate = 0;  // not set by this agent; kept for the record's shape
};

// JSON keys "host", "name", "value", "ts"; Type and Rate are not serialized.
void to_json(nlohmann::json& j, const Observation& o);

// One observation per point, each with the sample's host and time stamp. The names are
// moved out of the sample, so flattening costs only the list itself.
std::vector<Observation> Flatten(Sample&& s);

// Digits, '?' and lower-case ASCII letters pass; upper-case letters are lowered; any other
// byte becomes '_', except that no '_' starts the result or follows another '_'.
std::string ScrubMetricNameComponent(std::string_view text);

// Every maximal run of ASCII digits becomes a single '?'.
std::string DigestNumbers(std::string_view text);

}  // namespace qv
