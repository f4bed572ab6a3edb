// The audit filters: queries whose text matches the audit pattern, and (digest, user)
// pairs not seen for an hour, are important samples marked AUDIT.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "sampling/filter.h"

namespace re2 {
class RE2;
}

namespace qv::sampling {

// Matching texts are audited at most once per second and digest; a digest whose text
// matched once stays audited without matching its text again.
class AuditFilter final : public Filter {
 public:
  ~AuditFilter() override;
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;
  std::size_t Audited() const { return audited_.size(); }

 private:
  friend qv::Result<std::shared_ptr<AuditFilter>> NewAuditFilter(const std::string& pattern);
  AuditFilter();
  LastSeen32 sampled_;
  std::unordered_set<uint64_t> audited_;
  std::unique_ptr<re2::RE2> pattern_;
};
// Error "Invalid audit pattern: " and the compiler's message.
qv::Result<std::shared_ptr<AuditFilter>> NewAuditFilter(const std::string& pattern);

// A (digest, user) pair not seen during the last hour is audited.
class AuditFirstFilter final : public Filter {
 public:
  explicit AuditFirstFilter(uint64_t slots) : sketch_(slots) {}
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;

 private:
  LastSeen32 sketch_;
};

// The sketch key of a (query id, user) pair: the first 8 bytes, big-endian, of the MD5
// of the id as 8 big-endian bytes followed by the user name.
uint64_t AuditFirstKey(uint64_t queryId, std::string_view user);

}  // namespace qv::sampling
