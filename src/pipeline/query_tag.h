// A (query, tag) pair found by the metrics task, on its way to the query-tag task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/chan.h"

namespace qv::pipeline {

struct QueryTag {
  uint64_t Query = 0;  // query identifier
  std::string Key;     // tag name
  std::string Value;   // tag value
  bool operator==(const QueryTag&) const = default;
};

// The text a record holds, for tables that keep records as keys (core/recent_table.h).
inline std::size_t RecentKeyBytes(const QueryTag& t) {
  return t.Key.size() + t.Value.size();
}

using QueryTagChan = Chan<QueryTag>;

inline constexpr std::size_t kQueryTagQueueCapacity = 4096;

}  // namespace qv::pipeline
