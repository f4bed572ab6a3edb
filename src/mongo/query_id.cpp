/*
 * Turns a digest into a 64-bit id and prints ids as zero-padded hex.
 */
#include "mongo/query_id.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace qv::mongo {

std::uint64_t QueryId(std::string_view digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(digest.data(), digest.size(), md, &len, EVP_md5(), nullptr);
  std::uint64_t id = 0;
  // The first hash byte ends up highest, so the printed id equals the MD5's first 16 hex digits.
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

std::string FormatQueryId(std::uint64_t id) {
  return fmt::format("{:016x}", id);
}

}  // namespace qv::mongo
