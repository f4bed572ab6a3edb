// Digests reused by request shape. A connection usually sends a few query shapes over and
// over with different values, and a digest shows no values, so the digest of a request
// whose shape was digested a moment ago is the one stored then.
//
// The shape is every byte of a decoded request that its digest can depend on: the
// digest levels and length in force, the names, the kind of every value with the layout
// of documents and lists, and the bytes of the values the digester reads (the string,
// binary and int64 values of the top-level elements, of the items of top-level lists, of
// a "$comment" document and of the whole first element, which holds the collection or a
// "$query" wrapper). Two requests of equal shape have equal digests; the digester and
// the shape must change together. The other digest settings (collapsible prefixes, the
// tag rules) are set once at start-up, before any connection, and are not part of it.
#pragma once

#include <array>
#include <span>
#include <string>

#include "bson/value.h"
#include "core/recent_table.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"

namespace qv::mongo {

class DigestCache {
 public:
  // Writes getQueryFromDoc(&elems, find) into `out`, from the stored digest of the same
  // shape when there is one. `out` is written over as a whole; a hit reuses the storage
  // of its texts. Digests that fail are never stored, so their logging is unchanged.
  void Digest(const bson::D& elems, bool find, QueryDigest& out);

 private:
  // Digest texts longer than this are not kept, which bounds what a cache holds.
  static constexpr std::size_t kMaxKeptDigest = 512;
  RecentTable<QueryDigest> digests_;
  std::array<char, RecentTable<QueryDigest>::kMaxKey> shape_;
};

// Writes the shape of `elems` at `levels` (see above) at the start of `out`: its size, or
// 0 when it does not fit.
std::size_t WriteDigestShape(std::span<char> out, const bson::D& elems, bool find,
                             DigestLevels levels);

}  // namespace qv::mongo
