// The query id: a 64-bit identifier of a digest text, the first 8 bytes of its MD5
// digest read as a big-endian number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/recent_table.h"

namespace qv::mongo {

std::uint64_t QueryId(std::string_view digest);

// QueryId of the digests met last. A connection mostly repeats a few digests, and
// comparing one with a kept text costs far less than hashing it.
class QueryIdMemo {
 public:
  std::uint64_t operator()(std::string_view digest);

 private:
  RecentTable<std::uint64_t> ids_;
};

// The id as 16 lower-case hexadecimal digits, as it appears in metric names and logs.
std::string FormatQueryId(std::uint64_t id);

}  // namespace qv::mongo
