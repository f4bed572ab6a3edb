/*
 * Two filters that mark queries for auditing, one by text pattern and one by the time since a
 * (digest, user) pair was last seen. Both keep times as 32-bit seconds in a LastSeen32, and both
 * add flags to the result they are given, passing it through unchanged when they have nothing to
 * say.
 */
#include "sampling/audit.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "sampling/pattern.h"

namespace qv::sampling {

AuditFilter::AuditFilter() : sampled_(128) {}
// Defined here, where RE2 is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
AuditFilter::~AuditFilter() = default;

Result AuditFilter::Check(Clock::time_point now, const QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  // Only matches are remembered, so a digest that has not matched runs the pattern again on its
  // next query.
  if (!audited_.contains(id)) {
    if (!re2::RE2::PartialMatch(e.Text(), *pattern_)) return r;
    audited_.insert(id);
  }
  const uint32_t now32 = Seconds32(now);
  if (sampled_.Lookup(id) >= now32)
    return r.With(Result::IMPORTANT | Result::AUDIT | Result::RATELIMITED);
  sampled_.Update(id, now32);
  return r.With(Result::SAMPLE | Result::IMPORTANT | Result::AUDIT);
}

qv::Result<std::shared_ptr<AuditFilter>> NewAuditFilter(const std::string& pattern) {
  auto re = CompilePattern(pattern);
  if (!re) return Err("Invalid audit pattern: " + re.error());
  // The constructor is private, which make_shared cannot reach; this friend function can.
  std::shared_ptr<AuditFilter> f(new AuditFilter());
  f->pattern_ = std::move(*re);
  return f;
}

uint64_t AuditFirstKey(uint64_t queryId, std::string_view user) {
  std::array<unsigned char, 8> idBytes{};
  for (int i = 0; i < 8; ++i) idBytes[i] = static_cast<unsigned char>(queryId >> (56 - 8 * i));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, idBytes.data(), idBytes.size()) == 1 &&
      EVP_DigestUpdate(ctx, user.data(), user.size()) == 1) {
    EVP_DigestFinal_ex(ctx, md.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | md[i];
  return key;
}

Result AuditFirstFilter::Check(Clock::time_point now, const QueryEvent& e, Result r) {
  const uint32_t now32 = Seconds32(now);
  const uint32_t m = sketch_.Swap(AuditFirstKey(e.QueryID(), e.User()), now32);
  // The check also refreshes the time, so the hour counts from the last sighting and not from the
  // last audit: queries at 0, 50 and 100 minutes sample only the first.
  if (static_cast<uint32_t>(now32 - m) < 3600) return r;
  return r.With(Result::SAMPLE | Result::IMPORTANT | Result::AUDIT);
}

}  // namespace qv::sampling
