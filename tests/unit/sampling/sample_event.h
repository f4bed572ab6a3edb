// A query event with a settable text, digest and time, for the sampling tests.
#pragma once

#include <string>

#include "../pipeline/fake_event.h"

namespace qv::sampling::testing {

// The overrides read public fields at each call, so changing a field between checks turns the same
// object into a new event. Returned references point into the event and live no longer than it.
struct SampleEvent : pipeline::testing::FakeEvent {
  std::string text = "db.users.find({name: 'x'})";
  std::string digest = "users.find(filter:{name:?})";
  std::string textEmptyReason;
  std::string applicationName;
  std::chrono::system_clock::time_point timestamp{};

  const std::string& Digest() const override { return digest; }
  std::string Text() const override { return text; }
  // Follows text, so text.clear() is enough.
  bool TextIsEmpty() const override { return text.empty(); }
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  const std::string& ApplicationName() const override { return applicationName; }
  std::chrono::system_clock::time_point Timestamp() const override { return timestamp; }
};

// Counts from the clock's epoch: At(1700000000, 250000000) is a quarter second past that second.
inline std::chrono::system_clock::time_point At(int64_t seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::nanoseconds(nanos);
}

}  // namespace qv::sampling::testing
