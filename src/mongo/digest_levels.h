// The digest levels: how much a query digest is sorted and stripped.
//
// Two process-wide levels, read by every digest and changed only by start-up
// (SetLevels) and by the digest-rate limit (Increase, Reset). A Level counter walks the
// table row 0 (aggressive, aggressive), 1 (everything, aggressive), 2 (everything,
// everything).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::mongo {

enum class DigestLevel : std::uint8_t {
  None = 0,
  Polite = 1,
  Aggressive = 2,
  Everything = 3,
};

struct DigestLevels {
  DigestLevel Sort = DigestLevel::Aggressive;
  DigestLevel Strip = DigestLevel::Aggressive;
  bool operator==(const DigestLevels&) const = default;
};

// Stores both levels and moves the Level counter to the first table row whose levels
// are both at least these.
void SetLevels(DigestLevel sort, DigestLevel strip);
DigestLevels GetLevels();

// Moves to the next table row and stores its levels; false (and no change) at row 2.
// Increase and Reset are called by one task at a time.
bool Increase();
// Back to row 0 (aggressive, aggressive), whatever levels start-up chose.
void Reset();
// The Level counter: 0, 1 or 2.
int CurrentLevel();

// "none", "polite", "aggressive", "everything" (the option words) and back.
std::optional<DigestLevel> ParseDigestLevel(std::string_view word);
std::string_view DigestLevelName(DigestLevel level);

}  // namespace qv::mongo
