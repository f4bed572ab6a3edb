// Sample filters: a chain of small decisions over each query event, deciding whether to
// take a full-text sample of it.
//
// Each filter sees the event and the flags gathered so far and returns new flags; the
// chain stops at the first filter that sets DROP. Together they make only real queries
// eligible, always want slow, failing and watched queries (rate-limited), sample ordinary
// queries with a chance that grows with the time since their digest was last seen, and
// apply the include/exclude patterns last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "mongo/query_event.h"
#include "sampling/result.h"
#include "sampling/sketch.h"

namespace qv::sampling {

using Clock = std::chrono::system_clock;

class Filter {
 public:
  virtual ~Filter() = default;
  // `now` is the wall-clock time at which the sampling task checks the event.
  virtual Result Check(Clock::time_point now, const QueryEvent& e, Result r) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// Returns the flags unchanged; dropped from a chain when it is built.
class DummyFilter final : public Filter {
 public:
  Result Check(Clock::time_point, const QueryEvent&, Result r) override { return r; }
};

// The id of the digest text "malformed query", which decoders give messages they could
// not read.
uint64_t MalformedQueryId();

// A duration in seconds: whole seconds plus the nanosecond remainder / 10^9.
double DurationSeconds(std::chrono::nanoseconds d);

// Whole seconds since 1970 in 32 bits, as the sketches store them.
uint32_t Seconds32(Clock::time_point t);

// Only queries and executes that are not cursor continuations are eligible; an event
// without text is unimportant; the agent's own explain requests are dropped.
class EligibleFilter final : public Filter {
 public:
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;
};

// Slower than the threshold: a sample, important. Zero or one-microsecond durations
// (no real timing) make the event unimportant.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;

 private:
  double threshold_;
};

// Samples a digest with the chance elapsed / interval, where elapsed is the time since it
// was last seen (certain once a whole interval has passed); at most 5 such samples per
// second.
class ProbabilityFilter final : public Filter {
 public:
  // `uniform` draws from [0, 1); absent, the filter keeps a generator seeded from the
  // clock.
  ProbabilityFilter(double intervalSeconds, uint64_t slots,
                    std::function<double()> uniform = nullptr);
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;
  const LastSeen32& Sketch() const { return sketch_; }

 private:
  double sampleInterval_;
  LastSeen32 sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  std::function<double()> uniform_;
};

// Failed or warned queries are important; a malformed message is important when it has a
// text and dropped otherwise.
class ErrorFilter final : public Filter {
 public:
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;
};

// Important samples: at most `max` per minute (audits have a budget of their own), and
// at most one per digest and minute for non-audit ones.
class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t count);
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;

 private:
  LastSeen32 sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};
// A LimitFilter, or a DummyFilter when count is 0 or less.
FilterPtr NewLimitFilter(int64_t count);

// Queries whose ids were listed to be watched are important samples.
class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;

 private:
  std::set<uint64_t> ids_;
};
// A DebugQueriesFilter, or a DummyFilter when no id was accepted.
FilterPtr NewDebugQueriesFilter(std::set<uint64_t> ids);

// Whatever no filter chose to sample is dropped.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;
};

// The agent's own explain requests (their text carries "sampleexplain") are dropped.
class DropQuorvaneQueriesFilter final : public Filter {
 public:
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;
};

// The ordered filters of the sampling task.
class FilterChain {
 public:
  // Dummy filters are left out.
  explicit FilterChain(std::vector<FilterPtr> filters);
  // Starts from no flags and stops at the first result with DROP.
  Result Check(Clock::time_point now, const QueryEvent& e) const;
  std::size_t Size() const { return filters_.size(); }
  const std::vector<FilterPtr>& Filters() const { return filters_; }

 private:
  std::vector<FilterPtr> filters_;
};

}  // namespace qv::sampling
