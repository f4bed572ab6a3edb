// Decoding of BSON documents from bytes received off the wire.
//
// The reader only reads: every length, terminator and bound is checked, the first
// failure ends the decode with its error text, and nothing is used from a document that
// failed. Nesting is limited to kMaxDepth documents and arrays so that hostile input
// cannot exhaust the stack of the decoder or of the code that walks the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "bson/value.h"

namespace qv::bson {

// Deepest nesting of documents and arrays accepted (the top-level document counts as 1);
// the same bound the database server applies to the documents it accepts.
inline constexpr int kMaxDepth = 200;

// Error texts of the decoder.
inline constexpr std::string_view kErrCorrupted = "Document is corrupted";
inline constexpr std::string_view kErrTooDeep = "Document is nested too deeply";

// Decodes one document from the start of `bytes`; bytes after it are ignored. Nested
// documents become `D` (for a `D` target) or `M` (for an `M` target). Returns the
// document's size in bytes. On failure `out` is left empty.
Result<std::size_t> Unmarshal(std::span<const std::uint8_t> bytes, D& out);
Result<std::size_t> Unmarshal(std::span<const std::uint8_t> bytes, M& out);
// Splits one document into its elements without decoding their values; names and values
// view `bytes`. Element bounds and kinds are checked, values only as far as needed to
// find their end.
Result<std::size_t> Unmarshal(std::span<const std::uint8_t> bytes, RawD& out);
// Decodes one element value; nested documents become `M`.
Status Unmarshal(const Raw& raw, Value& out);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Result<std::size_t> Unmarshal(std::string_view bytes, D& out) {
  return Unmarshal(AsBytes(bytes), out);
}
inline Result<std::size_t> Unmarshal(std::string_view bytes, M& out) {
  return Unmarshal(AsBytes(bytes), out);
}
inline Result<std::size_t> Unmarshal(std::string_view bytes, RawD& out) {
  return Unmarshal(AsBytes(bytes), out);
}

}  // namespace qv::bson
