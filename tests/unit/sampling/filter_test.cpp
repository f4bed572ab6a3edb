/*
 * Drives the sampling filters one at a time with hand-built events and fixed times, then the
 * chains assembled from them. A filter's Check takes a time, an event and the Result so far, and
 * returns the Result to pass on; an empty Result means the filter has no opinion. Several filters
 * keep state between calls, such as last-seen stamps, minute budgets and audited digests, so the
 * checks within a test depend on their order. Random draws come from lambdas, which makes the
 * probabilities exact.
 */
#include "sampling/filter.h"

#include <gtest/gtest.h>

#include "mongo/digest_query_id.h"
#include "sample_event.h"
#include "sampling/audit.h"
#include "sampling/chain.h"
#include "sampling/pattern.h"

namespace qv::sampling {
namespace {

using testing::At;
using testing::SampleEvent;
using R = Result;
using namespace std::chrono_literals;

// Two bits have special text rules. UNIMPORTANT is left out when IMPORTANT is also set, and AUDIT
// alone prints empty brackets, because the value is not zero and so is no passthrough. 63 sets all
// six bits and still prints five names.
TEST(Result, TextForm) {
  struct Case {
    uint8_t bits;
    const char* text;
  } cases[] = {
      {0, "[PASSTHROUGH]"},
      {R::SAMPLE | R::IMPORTANT | R::AUDIT, "[SAMPLE|IMPORTANT|AUDIT]"},
      {R::AUDIT, "[]"},
      {R::UNIMPORTANT, "[UNIMPORTANT]"},
      {R::UNIMPORTANT | R::IMPORTANT, "[IMPORTANT]"},
      {R::DROP | R::RATELIMITED, "[DROP|RATELIMITED]"},
      {63, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
}

// One event is changed step by step, and each cause is undone before the next is tried. The fetch
// is dropped although it carries an error. An empty text only marks the event unimportant, and the
// qvopts tag then turns that same event into a drop.
TEST(EligibleFilter, OnlyQueriesAndExecutes) {
  EligibleFilter f;
  SampleEvent e;
  EXPECT_EQ(f.Check(At(0), e, {}), Result());
  e.action = "execute";
  EXPECT_EQ(f.Check(At(0), e, {}), Result());
  e.action = "fetch";
  e.error = "11000";
  EXPECT_TRUE(f.Check(At(0), e, {}).Drop());
  e.action = "query";
  e.cursorOp = true;
  EXPECT_TRUE(f.Check(At(0), e, {}).Drop());
  e.cursorOp = false;
  e.text.clear();
  EXPECT_EQ(f.Check(At(0), e, {}), Result(R::UNIMPORTANT));
  e.tags = {{"qvopts", "sampleexplain"}};
  EXPECT_TRUE(f.Check(At(0), e, {}).Drop());
}

// Both limits are strict: exactly 1000 ms is not yet slow, and 1000 ns still counts as untimed
// while 1001 ns does not.
TEST(LongRunningFilter, SlowIsImportantUntimedIsUnimportant) {
  LongRunningFilter f(1.0);
  SampleEvent e;
  struct Case {
    std::chrono::nanoseconds d;
    uint8_t want;
  } cases[] = {
      {1001ms, R::SAMPLE | R::IMPORTANT}, {1000ms, 0}, {0ns, R::UNIMPORTANT},
      {1000ns, R::UNIMPORTANT},           {1001ns, 0},
  };
  for (const auto& c : cases) {
    e.duration = c.d;
    EXPECT_EQ(f.Check(At(0), e, {}), Result(c.want)) << c.d.count();
  }
}

TEST(ProbabilityFilter, ChanceGrowsWithTimeSinceLastSeen) {
  double u = 0;
  // The lambda reads u by reference, so setting u before a Check picks the draw. High draws
  // sample: a chance of p needs a draw of at least 1 - p.
  ProbabilityFilter f(360, 100, [&] { return u; });
  SampleEvent e;
  // Never seen: sampled on sight whatever the draw.
  u = 0;
  EXPECT_TRUE(f.Check(At(100000), e, {}).Sample());
  // Same second: untouched, no sample.
  u = 0.999;
  EXPECT_FALSE(f.Check(At(100000), e, {}).Sample());
  // One second later the chance is 1/360: a draw of 1 - 1/360 samples, a lower one not.
  u = 1.0 - 1.0 / 360;
  EXPECT_TRUE(f.Check(At(100001), e, {}).Sample());
  u = 0.5;
  EXPECT_FALSE(f.Check(At(100002), e, {}).Sample());
  // 360 seconds without a sighting: certain.
  u = 0;
  EXPECT_TRUE(f.Check(At(100362), e, {}).Sample());
}

// The clock stands still and each id is new, so all would be sampled without the cap. The sixth is
// refused but still stamped 5000, so a second later its chance is 1/360 and not certainty.
TEST(ProbabilityFilter, AtMostFiveSamplesPerSecondButSketchStillUpdated) {
  ProbabilityFilter f(360, 1000, [] { return 0.0; });
  SampleEvent e;
  for (int i = 0; i < 5; ++i) {
    e.id = 1000 + i;
    EXPECT_TRUE(f.Check(At(5000), e, {}).Sample()) << i;
  }
  e.id = 2000;
  EXPECT_FALSE(f.Check(At(5000), e, {}).Sample());
  EXPECT_EQ(f.Sketch().Lookup(2000), 5000u);
}

// The draw of 0.9999 would sample an ordinary event after 10 s, whose chance is 10/360, so the
// refusal at 1010 comes from the UNIMPORTANT bit alone. At 1360 the unmoved stamp gives a full 360
// s; a stamp of 1010 would give 350 and another refusal.
TEST(ProbabilityFilter, UnimportantSkippedUntilAWholeInterval) {
  ProbabilityFilter f(360, 100, [] { return 0.9999; });
  SampleEvent e;
  EXPECT_TRUE(f.Check(At(1000), e, Result(R::UNIMPORTANT)).Sample());
  // 10 s later: skipped, and the last-seen stamp stays at 1000.
  EXPECT_EQ(f.Check(At(1010), e, Result(R::UNIMPORTANT)), Result(R::UNIMPORTANT));
  EXPECT_EQ(f.Sketch().Lookup(e.id), 1000u);
  EXPECT_TRUE(f.Check(At(1360), e, Result(R::UNIMPORTANT)).Sample());
}

// Error and warnings are cleared before the id changes, so the digest id alone makes the malformed
// query important. Without a text even that event is dropped.
TEST(ErrorFilter, ErrorsWarningsAndMalformed) {
  ErrorFilter f;
  SampleEvent e;
  EXPECT_EQ(f.Check(At(0), e, {}), Result());
  e.error = "11000";
  EXPECT_EQ(f.Check(At(0), e, {}), Result(R::SAMPLE | R::IMPORTANT));
  e.error.clear();
  e.warnings = 1;
  EXPECT_EQ(f.Check(At(0), e, {}), Result(R::SAMPLE | R::IMPORTANT));
  e.warnings = 0;
  e.id = mongo::QueryId("malformed query");
  EXPECT_EQ(MalformedQueryId(), e.id);
  EXPECT_EQ(f.Check(At(0), e, {}), Result(R::SAMPLE | R::IMPORTANT));
  e.text.clear();
  EXPECT_TRUE(f.Check(At(0), e, {}).Drop());
}

TEST(LimitFilter, PerMinuteBudgetAndOnePerDigest) {
  // Three important samples per minute. Refusal clears SAMPLE, keeps IMPORTANT and adds
  // RATELIMITED. The repeat of digest 1 at 610 costs nothing, since digests 2 and 3 still fit in
  // the budget afterwards.
  LimitFilter f(3);
  SampleEvent e;
  const Result important(R::SAMPLE | R::IMPORTANT);
  // Not important: untouched.
  EXPECT_EQ(f.Check(At(600), e, Result(R::SAMPLE)), Result(R::SAMPLE));
  e.id = 1;
  EXPECT_EQ(f.Check(At(600), e, important), important);
  // Same digest in the same minute: limited.
  EXPECT_EQ(f.Check(At(610), e, important), Result(R::IMPORTANT | R::RATELIMITED));
  e.id = 2;
  EXPECT_EQ(f.Check(At(611), e, important), important);
  e.id = 3;
  EXPECT_EQ(f.Check(At(612), e, important), important);
  e.id = 4;  // budget of 3 spent
  EXPECT_EQ(f.Check(At(613), e, important), Result(R::IMPORTANT | R::RATELIMITED));
  // Next minute: budgets restored, digest 1 allowed again.
  e.id = 1;
  EXPECT_EQ(f.Check(At(660), e, important), important);
  // Audits have their own budget and no per-digest limit.
  const Result audit(R::SAMPLE | R::IMPORTANT | R::AUDIT);
  // Digest 1 has already used its turn in the minute from 660, yet three audits of it pass. The
  // fourth in that minute loses SAMPLE.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Check(At(661), e, audit), audit);
  EXPECT_EQ(f.Check(At(661), e, audit), audit.Without(R::SAMPLE).With(R::RATELIMITED));
  // A limit of zero or less means no limiting: the factory returns a dummy, which chain building
  // leaves out.
  EXPECT_NE(dynamic_cast<DummyFilter*>(NewLimitFilter(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(NewLimitFilter(-5).get()), nullptr);
}

TEST(AuditFilter, MatchingTextAuditedOncePerSecond) {
  auto f = NewAuditFilter("secret_[a-z]+");
  ASSERT_TRUE(f);
  SampleEvent e;
  EXPECT_EQ((*f)->Check(At(100), e, {}), Result());
  e.text = "db.x.find({k: 'secret_abc'})";
  EXPECT_EQ((*f)->Check(At(100), e, {}), Result(R::SAMPLE | R::IMPORTANT | R::AUDIT));
  EXPECT_EQ((*f)->Check(At(100), e, {}), Result(R::IMPORTANT | R::AUDIT | R::RATELIMITED));
  // Once audited, the digest stays audited whatever its text.
  e.text = "other";
  EXPECT_EQ((*f)->Check(At(101), e, {}), Result(R::SAMPLE | R::IMPORTANT | R::AUDIT));
  // Counts digests, not events: three audited checks of one digest make one.
  EXPECT_EQ((*f)->Audited(), 1u);
}

// A bad pattern comes back as an error value. The whitelist "ok" is valid, so the third error can
// only stem from the blacklist. rfind with position 0 tests for a prefix.
TEST(AuditFilter, BadPatternsNameTheirOption) {
  auto a = NewAuditFilter("(abc");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("Invalid audit pattern: ", 0), 0u) << a.error();
  auto w = NewPatternFilter("[x", "");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("Invalid whitelist pattern: ", 0), 0u) << w.error();
  auto b = NewPatternFilter("ok", "a**");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().rfind("Invalid blacklist pattern: ", 0), 0u) << b.error();
}

// The key joins digest and user. 3599 s after the first sighting is too soon, a new user on the
// same digest is audited at once, and exactly 3600 s without a sighting is enough.
TEST(AuditFirstFilter, PairAuditedWhenNotSeenForAnHour) {
  AuditFirstFilter f(7500);
  SampleEvent e;
  const Result audit(R::SAMPLE | R::IMPORTANT | R::AUDIT);
  EXPECT_EQ(f.Check(At(10000), e, {}), audit);
  EXPECT_EQ(f.Check(At(13599), e, {}), Result());
  e.user = "other";
  EXPECT_EQ(f.Check(At(13599), e, {}), audit);
  e.user = "app";
  EXPECT_EQ(f.Check(At(13599 + 3600), e, {}), audit);
  EXPECT_NE(AuditFirstKey(1, "a"), AuditFirstKey(1, "b"));
  EXPECT_NE(AuditFirstKey(1, "a"), AuditFirstKey(2, "a"));
}

TEST(PatternFilter, BlacklistWinsWhitelistRequired) {
  auto f = NewPatternFilter("users", "password");
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->CanSample("db.users.find()"));
  EXPECT_FALSE((*f)->CanSample("db.users.find({password: 1})"));
  EXPECT_FALSE((*f)->CanSample("db.orders.find()"));
  // An empty pattern sets no restriction, so it does not have to match anything.
  auto none = NewPatternFilter("", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->CanSample("anything"));
  SampleEvent e;
  e.text = "db.orders.find()";
  // A failed pattern drops the event even when an earlier filter chose to sample it.
  EXPECT_TRUE((*f)->Check(At(0), e, Result(R::SAMPLE)).Drop());
}

TEST(FilterChain, OrderFromOptionsAndDummiesLeftOut) {
  OptionFilterSettings os;
  os.AuditPattern = "audit_me";
  os.AuditFirst = true;
  os.WhitelistPattern = "x";
  auto opts = BuildOptionFilters(os);
  ASSERT_TRUE(opts);
  // DebugQueries is empty, so its entry is a dummy; the whitelist is not part of this list but
  // appears as the last filter of the chain.
  ASSERT_EQ(opts->List.size(), 3u);  // audit, audit-first, dummy debug filter
  ChainSettings cs;
  FilterChain chain = BuildFilterChain(cs, *opts);
  const auto& f = chain.Filters();
  ASSERT_EQ(f.size(), 10u);
  EXPECT_NE(dynamic_cast<EligibleFilter*>(f[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<LongRunningFilter*>(f[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<ProbabilityFilter*>(f[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<ErrorFilter*>(f[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<LimitFilter*>(f[4].get()), nullptr);
  EXPECT_NE(dynamic_cast<AuditFilter*>(f[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<AuditFirstFilter*>(f[6].get()), nullptr);
  EXPECT_NE(dynamic_cast<DropUnsampledFilter*>(f[7].get()), nullptr);
  EXPECT_NE(dynamic_cast<DropQuorvaneQueriesFilter*>(f[8].get()), nullptr);
  EXPECT_NE(dynamic_cast<PatternFilter*>(f[9].get()), nullptr);

  cs.SampleMinFamilyTime = 0;
  cs.SampleInterval = 0.5;
  cs.SampleRateLimit = 0;
  // Seven of the ten filters above do not come from options. These three settings take out three
  // of them, leaving four.
  EXPECT_EQ(BuildFilterChain(cs, OptionFilters{}).Size(), 4u);
}

// The limit of one per minute makes position in the chain visible: 6000 to 6002 fall in one
// minute, so after the first sample the limit filter refuses each important one, and only a filter
// behind it can set SAMPLE again.
TEST(FilterChain, FailedQueryLimitedPerMinuteThenSampledByLaterFilter) {
  OptionFilterSettings os;
  os.DebugQueries = {77};
  auto opts = BuildOptionFilters(os);
  ASSERT_TRUE(opts);
  ChainSettings cs;
  cs.SampleRateLimit = 1;
  FilterChain chain = BuildFilterChain(cs, *opts);
  SampleEvent e;
  e.error = "11000";
  e.duration = 5ms;
  e.id = 76;
  // The first sighting is sampled twice over (probability and error).
  EXPECT_EQ(chain.Check(At(6000), e), Result(R::SAMPLE | R::IMPORTANT));
  Result r = chain.Check(At(6001), e);
  EXPECT_TRUE(r.Drop());
  EXPECT_TRUE(r.RateLimited());
  // A debug id is sampled again by its own filter after the limit refused it.
  e.id = 77;
  r = chain.Check(At(6002), e);
  EXPECT_FALSE(r.Drop());
  EXPECT_TRUE(r.Sample());
  EXPECT_TRUE(r.RateLimited());
  // Fetches never get past the first filter.
  e.action = "fetch";
  // The exact DROP shows that the chain stopped there, since the error would otherwise have added
  // IMPORTANT.
  EXPECT_EQ(chain.Check(At(6003), e), Result(R::DROP));
}

}  // namespace
}  // namespace qv::sampling
