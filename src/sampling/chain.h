// Building the sample filter chain from the options.
//
// The audit, audit-first, debug-ids and pattern filters come from start-up, where a
// pattern that does not compile stops the agent; the sampling task then builds its chain
// around them each time it starts.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "sampling/filter.h"

namespace qv::sampling {

// The filters that options ask for, built once at start-up.
struct OptionFilters {
  std::vector<FilterPtr> List;  // audit, audit-first, debug ids (in that order)
  FilterPtr Pattern;            // whitelist/blacklist, or null
};

struct OptionFilterSettings {
  std::string AuditPattern;         // query-audit-pattern
  bool AuditFirst = false;          // enable-audit-first-filter
  int64_t MaxSampleSlots = 7500;    // max-sample-slots
  std::string WhitelistPattern;     // query-whitelist-pattern
  std::string BlacklistPattern;     // query-blacklist-pattern
  std::set<uint64_t> DebugQueries;  // the accepted ids of debug-queries
};

// The error is the text the start-up ends with.
qv::Result<OptionFilters> BuildOptionFilters(const OptionFilterSettings& s);

struct ChainSettings {
  double SampleMinFamilyTime = 1;  // sample-min-family-time (seconds)
  double SampleInterval = 360;     // sample-interval (seconds)
  int64_t MaxSampleSlots = 7500;   // max-sample-slots
  int64_t SampleRateLimit = 120;   // sample-rate-limit
};

// Eligible, long-running, probability, error, limit, the option filters, drop-unsampled,
// drop-own-queries, pattern; filters that would do nothing are left out.
FilterChain BuildFilterChain(const ChainSettings& s, const OptionFilters& options);

}  // namespace qv::sampling
