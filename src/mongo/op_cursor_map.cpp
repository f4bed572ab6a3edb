#include "mongo/op_cursor_map.h"

namespace qv::mongo {

const mongoCursoredQuery* CursorMap::Find(std::uint64_t id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

void CursorMap::Store(std::uint64_t id, mongoCursoredQuery q) {
  map_.insert_or_assign(id, std::move(q));
  auto pushed = lru_.Push(id);
  if (pushed.status == tcp::Lru::kEvicted) map_.erase(pushed.evicted);
}

void CursorMap::Remove(std::uint64_t id) {
  map_.erase(id);
  lru_.Evict(id);
}

}  // namespace qv::mongo
