// The legacy cursor map of one connection: which query opened each cursor still open,
// so that an OP_GET_MORE on it is reported under that query's id, digest and verb. At
// most 256 cursors are kept; the least recently used one is forgotten first.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tcp/lru.h"

namespace qv::mongo {

struct mongoCursoredQuery {
  std::uint64_t queryId = 0;
  std::string digest;
  std::string verb;
};

inline constexpr std::uint32_t kCursorMapCapacity = 256;

class CursorMap {
 public:
  const mongoCursoredQuery* Find(std::uint64_t id) const;
  // Stores (or replaces) the cursor as the most recently used one, forgetting the least
  // recently used cursor when the map is full.
  void Store(std::uint64_t id, mongoCursoredQuery q);
  // Marks a known cursor as the most recently used one.
  void Touch(std::uint64_t id) { lru_.Push(id); }
  void Remove(std::uint64_t id);
  std::size_t Size() const { return map_.size(); }

 private:
  std::unordered_map<std::uint64_t, mongoCursoredQuery> map_;
  tcp::Lru lru_{kCursorMapCapacity};
};

}  // namespace qv::mongo
