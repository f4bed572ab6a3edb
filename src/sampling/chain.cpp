/*
 * Assembles the sampling filters in two stages. BuildOptionFilters compiles the patterns and
 * reports the first one that fails; BuildFilterChain cannot fail and places those ready filters
 * among the ones it creates from numeric settings. The order of the push_back calls is the order
 * of the chain.
 */
#include "sampling/chain.h"

#include "sampling/audit.h"
#include "sampling/pattern.h"

namespace qv::sampling {

qv::Result<OptionFilters> BuildOptionFilters(const OptionFilterSettings& s) {
  OptionFilters out;
  if (!s.AuditPattern.empty()) {
    auto audit = NewAuditFilter(s.AuditPattern);
    if (!audit) return Err(audit.error());
    out.List.push_back(std::move(*audit));
  }
  // The slot count is raised to at least 1 before the cast, as a negative value would turn into a
  // huge unsigned one.
  if (s.AuditFirst)
    out.List.push_back(std::make_shared<AuditFirstFilter>(
        static_cast<uint64_t>(std::max<int64_t>(s.MaxSampleSlots, 1))));
  out.List.push_back(NewDebugQueriesFilter(s.DebugQueries));
  if (!s.WhitelistPattern.empty() || !s.BlacklistPattern.empty()) {
    auto pattern = NewPatternFilter(s.WhitelistPattern, s.BlacklistPattern);
    if (!pattern) return Err(pattern.error());
    out.Pattern = std::move(*pattern);
  }
  return out;
}

FilterChain BuildFilterChain(const ChainSettings& s, const OptionFilters& options) {
  std::vector<FilterPtr> f;
  f.push_back(std::make_shared<EligibleFilter>());
  if (s.SampleMinFamilyTime > 0)
    f.push_back(std::make_shared<LongRunningFilter>(s.SampleMinFamilyTime));
  if (s.SampleInterval >= 1 && s.MaxSampleSlots > 0)
    f.push_back(std::make_shared<ProbabilityFilter>(s.SampleInterval,
                                                    static_cast<uint64_t>(s.MaxSampleSlots)));
  f.push_back(std::make_shared<ErrorFilter>());
  f.push_back(NewLimitFilter(s.SampleRateLimit));
  // Copies pointers, not filters: what an option filter remembers, such as the audited digests,
  // carries over when a chain is built again.
  for (const auto& o : options.List) f.push_back(o);
  // Placed after the option filters so that a query they mark as a sample has its mark by the time
  // unsampled ones are dropped.
  f.push_back(std::make_shared<DropUnsampledFilter>());
  f.push_back(std::make_shared<DropQuorvaneQueriesFilter>());
  if (options.Pattern) f.push_back(options.Pattern);
  return FilterChain(std::move(f));
}

}  // namespace qv::sampling
