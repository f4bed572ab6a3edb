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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "core/recent_table.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"

namespace qv::mongo {

// One byte per byte of a message, from `base` on: WriteRawDigestShape sets to 0xFF those
// of the values it walks that no shape holds and that may hold anything without a
// document being refused (the bytes of numbers, dates and ids, the text of strings, the
// data of binaries). Two messages of one size that differ only in such bytes of one of
// them pass the same checks and have the same shape. Nothing is marked without a mask.
struct IgnoredBytes {
  const std::uint8_t* base = nullptr;
  std::span<std::uint8_t> mask;
};

class DigestCache {
 public:
  // Writes getQueryFromDoc(&elems, find) into `out`, from the stored digest of the same
  // shape when there is one. `out` is written over as a whole; a hit reuses the storage
  // of its texts. Digests that fail are never stored, so their logging is unchanged.
  void Digest(const bson::D& elems, bool find, QueryDigest& out);
  // The stored digest of the request made of every element of `runs` (each a run of whole
  // documents back to back, as BuildWhole takes them), found from their bytes without
  // building the elements; null when none is stored, a document is refused or holds a
  // kind of value left to the built list. The first top-level element named `noted` is
  // kept in `found` on the way, so that a caller needs no other walk for it.
  // `ignored` is filled as WriteRawDigestShape fills it.
  const QueryDigest* Known(std::span<const std::span<const std::uint8_t>> runs, bool find,
                           std::string_view noted, std::optional<bson::Raw>& found,
                           IgnoredBytes ignored = {});
  // Whether the last request looked up (by either way) found its shape stored. A
  // connection whose shapes keep changing misses every time, and Known would only add a
  // walk to each of its requests; it is worth trying after a hit.
  bool LastFound() const { return lastFound_; }

 private:
  // Digest texts longer than this are not kept, which bounds what a cache holds.
  static constexpr std::size_t kMaxKeptDigest = 512;
  RecentTable<QueryDigest> digests_;
  std::array<char, RecentTable<QueryDigest>::kMaxKey> shape_;
  bool lastFound_ = false;
};

// Writes the shape of `elems` at `levels` (see above) at the start of `out`: its size, or
// 0 when it does not fit.
std::size_t WriteDigestShape(std::span<char> out, const bson::D& elems, bool find,
                             DigestLevels levels);
// The same shape written from the bytes of the documents the elements are built from
// (each a run of whole documents back to back, as BuildWhole takes them, each checked
// here as it would be checked there): the shape of the list BuildWhole builds, or 0 when
// it does not fit, a document is refused, or a value is a regular expression, a database
// pointer or code with scope (rare kinds left to the built list). The first top-level
// element named `noted` is kept in `found`; the runs lie in the message `ignored` is for.
std::size_t WriteRawDigestShape(std::span<char> out,
                                std::span<const std::span<const std::uint8_t>> runs, bool find,
                                DigestLevels levels, std::string_view noted,
                                std::optional<bson::Raw>& found, IgnoredBytes ignored = {});

}  // namespace qv::mongo
