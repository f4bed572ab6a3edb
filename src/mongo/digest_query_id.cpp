#include "mongo/digest_query_id.h"

// MD5_Init and its kin are kept by OpenSSL 3 for compatibility; asking for the 1.1.1
// interface declares them without the deprecation mark.
#define OPENSSL_API_COMPAT 0x10101000L

#include <fmt/format.h>
#include <openssl/md5.h>

namespace qv::mongo {

std::uint64_t QueryId(std::string_view digest) {
  // The one-shot MD5 functions hash in a context on the stack. The EVP interface
  // allocates a context for every digest it starts, and this runs for every operation.
  MD5_CTX ctx;
  unsigned char md[MD5_DIGEST_LENGTH] = {};
  MD5_Init(&ctx);
  MD5_Update(&ctx, digest.data(), digest.size());
  MD5_Final(md, &ctx);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

std::uint64_t QueryIdMemo::operator()(std::string_view digest) {
  if (const std::uint64_t* id = ids_.Find(digest)) return *id;
  const std::uint64_t id = QueryId(digest);
  if (std::uint64_t* slot = ids_.Put(digest)) *slot = id;
  return id;
}

std::string FormatQueryId(std::uint64_t id) {
  return fmt::format("{:016x}", id);
}

}  // namespace qv::mongo
