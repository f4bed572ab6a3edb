// The last small request of a connection whose digest was found from its bytes, kept so
// that the next one can be matched against it byte for byte.
//
// A connection repeats a request with other values: the next find by _id differs from
// the last in the bytes of the id alone. While its shape is written, the request's bytes
// that no shape holds and that any value passes the checks in are marked (IgnoredBytes).
// A request of the same size that differs from the kept one only in marked bytes passes
// the same checks and has the same shape, so it has the same digest, its sections lie
// where the kept one's do, and its database is the same text at the same place: it is
// matched in one pass of word compares instead of a walk over its elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mongo/digest_cache.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"

namespace qv::mongo {

class RepeatedRequest {
 public:
  // Larger requests are not kept: a connection holds at most twice this, and a digest.
  static constexpr std::size_t kMaxKept = 1024;

  // What is known of a kept request, and of one that matches it.
  struct Known {
    QueryDigest digest;
    std::size_t offset = 0;  // where the last body document starts within the body
    std::size_t dbAt = 0;    // the text of the "$db" string within the body
    std::size_t dbSize = 0;
  };

  // The mask for the shape of `body` to mark while it is written: empty for a body too
  // large to keep. What was kept before is forgotten.
  IgnoredBytes Prepare(std::span<const std::uint8_t> body);
  // Keeps `body`, whose mask Prepare gave out and the shape marked, with what is known of
  // it (`database`: the text of its "$db" string, within `body`), under the digest levels
  // and length in force.
  void Keep(std::span<const std::uint8_t> body, const QueryDigest& digest, std::size_t offset,
            std::string_view database);
  // What is known of the kept request when `body` has its size and differs from it only
  // in marked bytes, and the digest levels and length are those it was kept under; null
  // otherwise.
  const Known* Match(std::span<const std::uint8_t> body) const;

 private:
  std::vector<std::uint8_t> body_;
  std::vector<std::uint8_t> mask_;
  Known known_;
  DigestLevels levels_;
  std::size_t maxLength_ = 0;
  bool kept_ = false;
};

}  // namespace qv::mongo
