/*
 * Holds the sort and strip levels that digests run at, and a counter for the table row that covers
 * them. Every change goes through SetLevels, which stores the pair and then searches the table for
 * the counter. Increase starts from that counter, not from the stored pair. The pair and the
 * counter are separate atomics, so a reader may briefly see a new pair beside the old counter.
 */
#include "mongo/digest_levels.h"

#include <array>
#include <atomic>

namespace qv::mongo {

namespace {

// No row is lower than the one before it in either level, so the first match in SetLevels is the
// lowest row that covers a pair. Increase relies on this too: storing row 1 finds row 1 again,
// which moves the counter one step.
constexpr std::array<DigestLevels, 3> kLevelTable = {{
    {DigestLevel::Aggressive, DigestLevel::Aggressive},
    {DigestLevel::Everything, DigestLevel::Aggressive},
    {DigestLevel::Everything, DigestLevel::Everything},
}};
// Indexed by the numeric value of DigestLevel, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kNames = {"none", "polite", "aggressive", "everything"};

// Both levels change together, and every digest reads them once: two bytes in one
// atomic, which a reader loads without a lock.
std::atomic<DigestLevels> gLevels{DigestLevels{}};
static_assert(std::atomic<DigestLevels>::is_always_lock_free);
std::atomic<int> gLevel{0};

}  // namespace

void SetLevels(DigestLevel sort, DigestLevel strip) {
  gLevels.store(DigestLevels{sort, strip});
  int row = static_cast<int>(kLevelTable.size()) - 1;
  // The pair need not equal a row: (Polite, Everything) fails rows 0 and 1 on Strip and gives 2.
  // (None, None) gives 0, so the next Increase goes straight to (Everything, Aggressive).
  for (int i = 0; i < static_cast<int>(kLevelTable.size()); ++i) {
    if (kLevelTable[i].Sort >= sort && kLevelTable[i].Strip >= strip) {
      row = i;
      break;
    }
  }
  gLevel.store(row);
}

DigestLevels GetLevels() {
  return gLevels.load();
}

bool Increase() {
  const int level = gLevel.load();
  if (level >= static_cast<int>(kLevelTable.size()) - 1) return false;
  const auto& row = kLevelTable[static_cast<std::size_t>(level + 1)];
  SetLevels(row.Sort, row.Strip);
  return true;
}

void Reset() {
  SetLevels(kLevelTable[0].Sort, kLevelTable[0].Strip);
  gLevel.store(0);
}

int CurrentLevel() {
  return gLevel.load();
}

// The match is exact and case-sensitive: "polite" gives Polite, while "Polite" or an empty word
// gives no value.
std::optional<DigestLevel> ParseDigestLevel(std::string_view word) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == word) return static_cast<DigestLevel>(i);
  }
  return std::nullopt;
}

std::string_view DigestLevelName(DigestLevel level) {
  const auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : "unknown";
}

}  // namespace qv::mongo
