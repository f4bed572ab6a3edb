// The verdict of the sample filters for one event: a set of flags that each filter
// reads and extends.
#pragma once

#include <cstdint>
#include <string>

namespace qv::sampling {

struct Result {
  static constexpr uint8_t DROP = 1;
  static constexpr uint8_t SAMPLE = 2;
  static constexpr uint8_t IMPORTANT = 4;
  static constexpr uint8_t AUDIT = 8;
  static constexpr uint8_t RATELIMITED = 16;
  static constexpr uint8_t UNIMPORTANT = 32;

  uint8_t bits = 0;

  constexpr Result() = default;
  constexpr explicit Result(uint8_t b) : bits(b) {}

  constexpr Result With(uint8_t b) const { return Result(static_cast<uint8_t>(bits | b)); }
  constexpr Result Without(uint8_t b) const { return Result(static_cast<uint8_t>(bits & ~b)); }
  constexpr bool Has(uint8_t b) const { return (bits & b) == b; }

  constexpr bool Drop() const { return Has(DROP); }
  constexpr bool Sample() const { return Has(SAMPLE); }
  constexpr bool Important() const { return Has(IMPORTANT); }
  // An audit is only meaningful on an important event.
  constexpr bool Audit() const { return Has(IMPORTANT | AUDIT); }
  constexpr bool RateLimited() const { return Has(RATELIMITED); }
  // Unimportant only as long as nothing made the event important.
  constexpr bool Unimportant() const { return Has(UNIMPORTANT) && !Has(IMPORTANT); }

  // "[PASSTHROUGH]" without flags, else the shown flags joined by "|" in brackets,
  // e.g. "[SAMPLE|IMPORTANT|AUDIT]".
  std::string String() const;

  constexpr bool operator==(const Result&) const = default;
};

}  // namespace qv::sampling
