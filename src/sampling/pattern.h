// Include and exclude patterns over the sample text, applied last in the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sampling/filter.h"

namespace re2 {
class RE2;
}

namespace qv::sampling {

class PatternFilter final : public Filter {
 public:
  ~PatternFilter() override;
  // False when the blacklist matches; else true without a whitelist or when it matches.
  bool CanSample(std::string_view text) const;
  Result Check(Clock::time_point now, const QueryEvent& e, Result r) override;

 private:
  friend qv::Result<std::shared_ptr<PatternFilter>> NewPatternFilter(const std::string& whitelist,
                                                                     const std::string& blacklist);
  PatternFilter();
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};

// An empty text means no pattern. Errors "Invalid whitelist pattern: " or "Invalid
// blacklist pattern: " followed by the compiler's message.
qv::Result<std::shared_ptr<PatternFilter>> NewPatternFilter(const std::string& whitelist,
                                                            const std::string& blacklist);

// Compiles a pattern in RE2 syntax ("found anywhere" matching); the error is the
// compiler's message.
qv::Result<std::unique_ptr<re2::RE2>> CompilePattern(const std::string& pattern);

}  // namespace qv::sampling
