/*
 * Checks the process-wide digest levels, a sort and a strip level that shape each digest's text.
 * SetLevels stores a chosen pair and finds its row in a table of rising levels; Increase steps to
 * the next row and Reset returns to row 0. The last test digests on several threads while another
 * changes the levels.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "digest_test_support.h"

namespace qv::mongo {
namespace {

using bson::testing::Doc;
using testing::decode;
using L = DigestLevel;

class DigestLevelsTest : public testing::DigestDefaults {};

// A row covers a pair when both of its levels are at least as high. Polite sort with Everything
// strip skips rows 0 and 1, whose strip is only Aggressive, and lands on row 2.
TEST_F(DigestLevelsTest, SetLevelsPicksTheFirstRowCoveringThem) {
  const std::vector<std::tuple<L, L, int>> cases = {
      {L::None, L::None, 0},
      {L::Aggressive, L::Polite, 0},
      {L::Aggressive, L::Aggressive, 0},
      {L::Everything, L::None, 1},
      {L::Everything, L::Aggressive, 1},
      {L::Polite, L::Everything, 2},
      {L::Everything, L::Everything, 2},
  };
  for (const auto& [sort, strip, row] : cases) {
    SetLevels(sort, strip);
    EXPECT_EQ(CurrentLevel(), row);
    // The chosen levels stay in force; the row's own do not replace them.
    EXPECT_EQ(GetLevels().Sort, sort);
    EXPECT_EQ(GetLevels().Strip, strip);
  }
}

TEST_F(DigestLevelsTest, IncreaseWalksTheTableAndResetReturns) {
  SetLevels(L::None, L::Polite);
  EXPECT_TRUE(Increase());
  EXPECT_EQ(GetLevels().Sort, L::Everything);
  EXPECT_EQ(GetLevels().Strip, L::Aggressive);
  EXPECT_TRUE(Increase());
  EXPECT_EQ(GetLevels().Strip, L::Everything);
  EXPECT_FALSE(Increase());
  EXPECT_EQ(CurrentLevel(), 2);

  Reset();
  EXPECT_EQ(CurrentLevel(), 0);
  // Row 0, not the levels start-up chose.
  EXPECT_EQ(GetLevels().Sort, L::Aggressive);
  EXPECT_EQ(GetLevels().Strip, L::Aggressive);
}

TEST(DigestLevelNames, RoundTrip) {
  for (auto l : {L::None, L::Polite, L::Aggressive, L::Everything}) {
    EXPECT_EQ(ParseDigestLevel(DigestLevelName(l)), l);
  }
  EXPECT_FALSE(ParseDigestLevel("Aggressive").has_value());
}

// Digests are computed on many connections while the rate limit raises and resets the
// levels: every digest sees one consistent pair of levels.
TEST_F(DigestLevelsTest, ConcurrencyDigestsWhileLevelsChange) {
  const bson::D doc = decode(Doc().str("find", "c").doc("filter", Doc().i32("b", 1).i32("a", 1)));
  const std::set<std::string> valid = {
      "c.find(filter:{a:?, b:?})",  // rows 0 and 1
      "c.find(filter:?)",           // row 2
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        // Workers only count mismatches, and the main thread asserts once after joining them.
        if (!valid.contains(getQueryFromDoc(&doc, false).Query)) bad.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (!Increase()) Reset();
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qv::mongo
