/*
 * Renders the flags through the accessors, not the raw bits, so AUDIT without IMPORTANT is left
 * out and a verdict of AUDIT alone reads "[]".
 */
#include "sampling/result.h"

namespace qv::sampling {

std::string Result::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool shown, const char* name) {
    if (!shown) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  add(Unimportant(), "UNIMPORTANT");
  out += ']';
  return out;
}

}  // namespace qv::sampling
