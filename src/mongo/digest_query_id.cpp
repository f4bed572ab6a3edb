#include "mongo/digest_query_id.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

namespace qv::mongo {

namespace {

// Fetching the algorithm on every call costs more than hashing a digest text, so it is
// fetched once; each thread keeps one context.
const EVP_MD* md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md != nullptr ? md : EVP_md5();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::uint64_t QueryId(std::string_view digest) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), digest.data(), digest.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    // Only a broken crypto library gets here; fall back to the one-shot call.
    EVP_Digest(digest.data(), digest.size(), md, &len, EVP_md5(), nullptr);
  }
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

std::string FormatQueryId(std::uint64_t id) {
  return fmt::format("{:016x}", id);
}

}  // namespace qv::mongo
