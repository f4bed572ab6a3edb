/*
 * Compiles the include and exclude patterns once with RE2 and tests each sample text against them,
 * the exclude pattern first so that it wins when both match. A null pointer means that the pattern
 * is not set, which is how empty strings are represented.
 */
#include "sampling/pattern.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace qv::sampling {

qv::Result<std::unique_ptr<re2::RE2>> CompilePattern(const std::string& pattern) {
  re2::RE2::Options opts;
  // RE2 would otherwise log a parse error itself; here it goes back to the caller.
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) return Err(fmt::format("error parsing regexp: {}", re->error()));
  return re;
}

PatternFilter::PatternFilter() = default;
// Defined here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it.
PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && re2::RE2::PartialMatch(text, *blacklist_)) return false;
  return !whitelist_ || re2::RE2::PartialMatch(text, *whitelist_);
}

Result PatternFilter::Check(Clock::time_point, const QueryEvent& e, Result r) {
  return CanSample(e.Text()) ? r : r.With(Result::DROP);
}

qv::Result<std::shared_ptr<PatternFilter>> NewPatternFilter(const std::string& whitelist,
                                                            const std::string& blacklist) {
  std::shared_ptr<PatternFilter> f(new PatternFilter());
  if (!whitelist.empty()) {
    auto re = CompilePattern(whitelist);
    if (!re) return Err("Invalid whitelist pattern: " + re.error());
    f->whitelist_ = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = CompilePattern(blacklist);
    if (!re) return Err("Invalid blacklist pattern: " + re.error());
    f->blacklist_ = std::move(*re);
  }
  return f;
}

}  // namespace qv::sampling
