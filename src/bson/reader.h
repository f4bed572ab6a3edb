// Decoding of BSON documents from bytes received off the wire.
//
// The reader only reads: every length, terminator and bound is checked, the first
// failure ends the decode with its error text, and nothing is used from a document that
// failed. Nesting is limited to kMaxDepth documents and arrays so that hostile input
// cannot exhaust the stack of the decoder or of the code that walks the result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "bson/value.h"
#include "core/error.h"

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

// Checks the document at the start of `bytes` exactly as the `D` decode does (same
// acceptance, same error text) without building anything. Returns its size.
Result<std::size_t> Check(std::span<const std::uint8_t> bytes);

// Calls `visit(ctx, element)` for each element of the document at the start of `bytes`,
// with the checks of the `RawD` split; stops early when it returns false. Nothing is
// allocated. Returns the document's size.
using ElementVisitor = bool (*)(void* ctx, const RawDocElem& elem);
Result<std::size_t> ForEachElement(std::span<const std::uint8_t> bytes, ElementVisitor visit,
                                   void* ctx);
template <typename F>
Result<std::size_t> ForEachElement(std::span<const std::uint8_t> bytes, F&& visit) {
  return ForEachElement(
      bytes,
      [](void* ctx, const RawDocElem& e) {
        return (*static_cast<std::remove_reference_t<F>*>(ctx))(e);
      },
      &visit);
}

// What a bounded decode may build. A document or array keeps at most `PerContainer`
// elements; over the whole decode at most `Elements` nested elements are built and,
// once `Bytes` bytes of nested strings and binaries have been built, no further nested
// element is. Elements past a limit are checked as thoroughly as built ones, so a value
// is accepted or refused exactly as by the full decode; the container that lost them
// ends in an `Omitted` element (a map document just goes without them). The limits are
// spent as the decode goes, so one budget can serve several decodes.
struct Budget {
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
  std::size_t PerContainer = kUnbounded;
  std::size_t Elements = kUnbounded;
  std::size_t Bytes = kUnbounded;
  std::size_t Omitted = 0;  // elements checked but not built so far

  // Takes one element from the budget; false when none is left.
  bool Take() {
    if (Elements == 0 || Bytes == 0) return false;
    --Elements;
    return true;
  }
  void Spend(std::size_t bytes) { Bytes -= std::min(Bytes, bytes); }
};

// How the nested documents of a decoded value are shaped.
enum class Nesting : std::uint8_t { Ordered, Map };

// Decodes one element value within `budget`; nested documents become `D` or `M`.
Status Unmarshal(const Raw& raw, Value& out, Budget& budget, Nesting nesting);

// Decodes the elements of the document at the start of `bytes` into `out` from index
// `count` on, written over the elements there (keeping their storage), each value as
// Unmarshal(raw, value, budget, Nesting::Ordered) decodes it; `count` ends past the last
// element read. Accepts exactly what Check accepts, with the same error text; on failure
// the elements read so far are left as they are. Returns the document's size.
Result<std::size_t> UnmarshalInto(std::span<const std::uint8_t> bytes, D& out, std::size_t& count,
                                  Budget& budget);

// Whether the value holds a double that is not finite anywhere inside it (the text form
// cannot show one). The value must have been checked.
bool HasNonFinite(const Raw& raw);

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
