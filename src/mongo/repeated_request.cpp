#include "mongo/repeated_request.h"

#include <cstring>

namespace qv::mongo {

namespace {

std::uint64_t word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `a` and `b` (of `n` bytes each) differ only where `mask` is 0xFF. A byte-wise
// test, eight bytes at a time, whatever the host's byte order; the differences are
// gathered over the whole request and looked at once, a loop the compiler vectorizes
// (a kept request is small, and usually matches).
bool equalButMasked(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* mask,
                    std::size_t n) {
  std::uint64_t differ = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) differ |= (word(a + i) ^ word(b + i)) & ~word(mask + i);
  for (; i < n; ++i) differ |= static_cast<std::uint64_t>((a[i] ^ b[i]) & ~mask[i] & 0xFF);
  return differ == 0;
}

}  // namespace

IgnoredBytes RepeatedRequest::Prepare(std::span<const std::uint8_t> body) {
  kept_ = false;
  if (body.size() > kMaxKept) return {};
  mask_.assign(body.size(), 0);
  return IgnoredBytes{body.data(), mask_};
}

void RepeatedRequest::Keep(std::span<const std::uint8_t> body, const QueryDigest& digest,
                           std::size_t offset, std::string_view database) {
  if (body.size() > kMaxKept || mask_.size() != body.size()) return;
  body_.assign(body.begin(), body.end());
  known_.digest = digest;  // into the storage the last kept digest leaves
  known_.offset = offset;
  known_.dbAt = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(database.data()) -
                                         body.data());
  known_.dbSize = database.size();
  levels_ = GetLevels();
  maxLength_ = MaxDigestLength();
  kept_ = true;
}

const RepeatedRequest::Known* RepeatedRequest::Match(std::span<const std::uint8_t> body) const {
  if (!kept_ || body.size() != body_.size() || levels_ != GetLevels() ||
      maxLength_ != MaxDigestLength())
    return nullptr;
  if (!equalButMasked(body.data(), body_.data(), mask_.data(), body.size())) return nullptr;
  return &known_;
}

}  // namespace qv::mongo
