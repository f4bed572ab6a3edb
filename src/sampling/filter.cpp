/*
 * Decides whether a query event is sampled by passing one set of flags through an ordered list of
 * filters, each of which sees what the earlier ones set. Order therefore matters:
 * ProbabilityFilter reads the UNIMPORTANT flag that the eligibility and duration checks may have
 * set, LimitFilter acts on the SAMPLE and IMPORTANT flags, and DropUnsampledFilter has to follow
 * whatever sets SAMPLE. The probability and limit filters remember digests and budgets between
 * calls and take no lock, so one chain must not be checked from two threads at once.
 */
#include "sampling/filter.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "core/log.h"
#include "mongo/digest_query_id.h"

namespace qv::sampling {

using namespace std::string_view_literals;

namespace {
using R = Result;
}  // namespace

uint64_t MalformedQueryId() {
  // Hashed on the first call only; ErrorFilter compares against it for every event that carries no
  // error or warning.
  static const uint64_t id = mongo::QueryId("malformed query");
  return id;
}

double DurationSeconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

uint32_t Seconds32(Clock::time_point t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

Result EligibleFilter::Check(Clock::time_point, const QueryEvent& e, Result r) {
  // Every event passes here: the action is looked at in place and compared as a view.
  const std::string_view action = e.Action();
  if ((action != "query"sv && action != "execute"sv) || e.IsCursorOp()) return r.With(R::DROP);
  // No return here: an event without text must still reach the tag loop, which may drop it.
  if (e.TextIsEmpty()) r = r.With(R::UNIMPORTANT);
  for (const Tag& t : e.Tags())
    if (t.Name == "qvopts" && t.Value == "sampleexplain") return r.With(R::DROP);
  return r;
}

Result LongRunningFilter::Check(Clock::time_point, const QueryEvent& e, Result r) {
  const std::chrono::nanoseconds d = e.Duration();
  // Strictly greater, and tested first: with a threshold of 0 a duration of 1000 ns is still
  // important, while a duration of 0 falls through to unimportant.
  if (DurationSeconds(d) > threshold_) return r.With(R::SAMPLE | R::IMPORTANT);
  if (d.count() == 0 || d.count() == 1000) return r.With(R::UNIMPORTANT);
  return r;
}

ProbabilityFilter::ProbabilityFilter(double intervalSeconds, uint64_t slots,
                                     std::function<double()> uniform)
    : sampleInterval_(intervalSeconds), sketch_(slots), uniform_(std::move(uniform)) {
  if (!uniform_) {
    // Held by shared_ptr so that copies of the std::function advance one generator instead of
    // repeating its draws.
    auto gen = std::make_shared<std::mt19937_64>(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count()));
    uniform_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
}

Result ProbabilityFilter::Check(Clock::time_point now, const QueryEvent& e, Result r) {
  const uint32_t now32 = Seconds32(now);
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  if (last == now32) return r;
  const uint32_t elapsed = now32 - last;
  // Leaves the sketch untouched, so events without text or timing do not restart the digest's
  // elapsed time.
  if (r.Unimportant() && static_cast<double>(elapsed) < sampleInterval_) return r;
  const double u = uniform_();
  // With an interval of 60 and 15 seconds elapsed, 0.25 >= 1 - u holds for u from 0.75 up, a
  // chance of one in four. Since 1 - u never exceeds 1, a full interval always passes.
  if (static_cast<double>(elapsed) / sampleInterval_ >= 1 - u) {
    if (rateLimitTime_ != now32) {
      rateLimitTime_ = now32;
      rateLimitRemaining_ = 5;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(R::SAMPLE);
    }
  }
  // Recorded even when the draw failed or the second's budget was spent, so the next chance is
  // measured from this event.
  sketch_.Update(id, now32);
  return r;
}

Result ErrorFilter::Check(Clock::time_point, const QueryEvent& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(R::SAMPLE | R::IMPORTANT);
  if (e.QueryID() == MalformedQueryId())
    return e.TextIsEmpty() ? r.With(R::DROP) : r.With(R::SAMPLE | R::IMPORTANT);
  return r;
}

LimitFilter::LimitFilter(uint32_t count)
    : sampled_(count), remaining_(count), auditedRemaining_(count), max_(count) {}

Result LimitFilter::Check(Clock::time_point now, const QueryEvent& e, Result r) {
  if (!r.Has(R::SAMPLE | R::IMPORTANT)) return r;
  const bool audit = r.Audit();
  // A reference, so a refill below is visible to the decrement at the end.
  uint32_t& budget = audit ? auditedRemaining_ : remaining_;
  const uint32_t minute = Seconds32(now) / 60;
  // Second 119 is minute 1 and second 120 is minute 2. The first event of a new minute refills
  // both budgets, whichever kind it is.
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
    return r.Without(R::SAMPLE).With(R::RATELIMITED);
  }
  if (!audit) {
    const uint64_t id = e.QueryID();
    // A repeat within the minute returns before the decrement and so costs no budget.
    if (sampled_.Lookup(id) == last_) return r.Without(R::SAMPLE).With(R::RATELIMITED);
    sampled_.Update(id, last_);
  }
  --budget;
  return r;
}

FilterPtr NewLimitFilter(int64_t count) {
  // LimitFilter needs a count of at least 1: in a fresh minute it decrements without testing the
  // budget, and 0 would wrap around.
  if (count <= 0) return std::make_shared<DummyFilter>();
  return std::make_shared<LimitFilter>(
      static_cast<uint32_t>(std::min<int64_t>(count, std::numeric_limits<uint32_t>::max())));
}

Result DebugQueriesFilter::Check(Clock::time_point, const QueryEvent& e, Result r) {
  if (ids_.contains(e.QueryID())) return r.With(R::SAMPLE | R::IMPORTANT);
  return r;
}

FilterPtr NewDebugQueriesFilter(std::set<uint64_t> ids) {
  if (ids.empty()) return std::make_shared<DummyFilter>();
  return std::make_shared<DebugQueriesFilter>(std::move(ids));
}

Result DropUnsampledFilter::Check(Clock::time_point, const QueryEvent&, Result r) {
  return r.Sample() ? r : r.With(R::DROP);
}

Result DropQuorvaneQueriesFilter::Check(Clock::time_point, const QueryEvent& e, Result r) {
  if (e.Text().find("sampleexplain") != std::string::npos) return r.With(R::DROP);
  return r;
}

FilterChain::FilterChain(std::vector<FilterPtr> filters) {
  for (auto& f : filters)
    if (f && !dynamic_cast<const DummyFilter*>(f.get())) filters_.push_back(std::move(f));
}

Result FilterChain::Check(Clock::time_point now, const QueryEvent& e) const {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, e, r);
    // Later filters never see a dropped event, so it uses up none of their budgets.
    if (r.Drop()) return r;
  }
  return r;
}

}  // namespace qv::sampling
