// BSON decoding of arbitrary bytes in all three shapes, then rendering of whatever
// decoded. Nothing may crash, hang or read outside the input. Checking without building
// and a bounded decode must accept and refuse exactly what the full decode does, with the
// same error, and a text rendered from the bounded decode must start the full text. A
// decode written over an earlier one equals a fresh one, also a document decoded into a
// list from a given element on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bson/json.h"
#include "bson/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  qv::bson::D d;
  auto n = qv::bson::Unmarshal(bytes, d);
  std::string whole;
  const bool rendered = n && qv::bson::AppendJSON(whole, d).has_value();
  if (n && *n > size) __builtin_trap();

  auto checked = qv::bson::Check(bytes);
  if (checked.has_value() != n.has_value()) __builtin_trap();
  if (n ? *checked != *n : checked.error() != n.error()) __builtin_trap();

  qv::bson::Budget budget;
  budget.PerContainer = size % 7;
  budget.Elements = size % 13;
  budget.Bytes = size % 17;
  qv::bson::Value bounded;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b =
      qv::bson::Unmarshal(qv::bson::Raw{0x03, text}, bounded, budget, qv::bson::Nesting::Ordered);
  // Decoded as a value the document starts one level down, so it may be one too deep.
  if (!b && b.error() == qv::bson::kErrTooDeep) return 0;
  if (b.has_value() != n.has_value()) __builtin_trap();
  if (!n && b.error() != n.error()) __builtin_trap();
  if (b) {
    // Built whole, the text is the same; cut, it stops at the first omission and starts
    // the whole text (which may still fail further on); a value that cannot be shown
    // fails both.
    std::string part;
    auto st = qv::bson::AppendJSON(part, bounded);
    if (st) {
      if (!rendered || part != whole) __builtin_trap();
    } else if (st.error() == qv::bson::kErrOmitted) {
      if (rendered && !whole.starts_with(part)) __builtin_trap();
    } else if (rendered) {
      __builtin_trap();
    }
  }

  // A decoder writes each request over the storage of the one before it: decoding the
  // second half of the input over the first half's value must give what a fresh decode
  // of the second half gives (compared through their text; a value that cannot be shown
  // fails both).
  {
    const std::size_t half = size / 2;
    qv::bson::Budget b1, b2, b3;
    qv::bson::Value reused, fresh;
    (void)qv::bson::Unmarshal(qv::bson::Raw{0x03, text.substr(0, half)}, reused, b1,
                              qv::bson::Nesting::Ordered);
    auto r = qv::bson::Unmarshal(qv::bson::Raw{0x03, text.substr(half)}, reused, b2,
                                 qv::bson::Nesting::Ordered);
    auto f = qv::bson::Unmarshal(qv::bson::Raw{0x03, text.substr(half)}, fresh, b3,
                                 qv::bson::Nesting::Ordered);
    if (r.has_value() != f.has_value()) __builtin_trap();
    std::string overText, freshText;
    auto ro = qv::bson::AppendJSON(overText, reused);
    auto rf = qv::bson::AppendJSON(freshText, fresh);
    if (ro.has_value() != rf.has_value() || (ro && overText != freshText)) __builtin_trap();
  }

  // Decoded into a list, after an element kept from before and over the elements of an
  // earlier decode (those of the input's second half), the document is accepted and
  // refused exactly as checked; unbounded, it adds the whole decode's elements.
  {
    qv::bson::D into;
    (void)qv::bson::Unmarshal(bytes.subspan(size / 2), into);
    const std::size_t from = into.empty() ? 0 : 1;
    const qv::bson::D kept(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(from));
    std::size_t count = from;
    qv::bson::Budget unbounded;
    auto i = qv::bson::UnmarshalInto(bytes, into, count, unbounded);
    if (i.has_value() != n.has_value()) __builtin_trap();
    if (n ? *i != *n : i.error() != n.error()) __builtin_trap();
    if (n) {
      // Compared through their text, as NaN is unequal to itself (a value that cannot be
      // shown fails both).
      const auto at = into.begin() + static_cast<std::ptrdiff_t>(from);
      const qv::bson::D before(into.begin(), at), added(at, into.begin() + count);
      std::string keptText, beforeText, addedText;
      auto k = qv::bson::AppendJSON(keptText, kept);
      auto b = qv::bson::AppendJSON(beforeText, before);
      auto a = qv::bson::AppendJSON(addedText, added);
      if (k.has_value() != b.has_value() || (k && keptText != beforeText)) __builtin_trap();
      if (a.has_value() != rendered || (a && addedText != whole)) __builtin_trap();
    }
  }

  qv::bson::M m;
  if (qv::bson::Unmarshal(bytes, m)) (void)qv::bson::MarshalJSON(qv::bson::Value(std::move(m)));

  qv::bson::RawD raw;
  if (qv::bson::Unmarshal(bytes, raw)) {
    for (const auto& e : raw) {
      qv::bson::Value v;
      if (qv::bson::Unmarshal(e.Value, v)) (void)qv::bson::MarshalJSON(v);
    }
  }
  return 0;
}
