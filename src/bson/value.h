// The value model of decoded BSON.
//
// A document is decoded into one of three shapes: the ordered document `D` (element
// list in document order, duplicates kept), the map document `M` (name to value, a
// later element replaces an earlier one) or the raw document `RawD` (element names with
// their undecoded value bytes). Every decoded value is a `Value`, a variant over one C++
// type per BSON element kind; `TypeName` gives the fixed name of each kind, which shows
// up in messages and in reply error codes ("UNK-" + name).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::bson {

struct Value;
struct DocElem;

// Ordered document: elements in document order.
using D = std::vector<DocElem>;
// Map document: names in ascending byte order, one value per name.
using M = std::map<std::string, Value, std::less<>>;
// Array: item values in order; the index names of the encoding are not kept.
using Array = std::vector<Value>;

// 0x0A null.
struct Null {
  bool operator==(const Null&) const = default;
};
// 0x06 undefined (deprecated in BSON, still readable).
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
// 0x05 binary of subtype 0 or 2: the plain byte string.
struct Bytes {
  std::string Data;
  bool operator==(const Bytes&) const = default;
};
// 0x05 binary of any other subtype.
struct Binary {
  std::uint8_t Kind = 0;
  std::string Data;
  bool operator==(const Binary&) const = default;
};
// 0x07 ObjectId.
struct ObjectId {
  std::array<std::uint8_t, 12> Bytes{};
  bool operator==(const ObjectId&) const = default;
};
// 0x09 UTC datetime: milliseconds since the Unix epoch, negative before it.
struct DateTime {
  std::int64_t Millis = 0;
  bool operator==(const DateTime&) const = default;
};
// 0x0B regular expression.
struct RegEx {
  std::string Pattern;
  std::string Options;
  bool operator==(const RegEx&) const = default;
};
// 0x0C DBPointer (deprecated).
struct DBPointer {
  std::string Namespace;
  ObjectId Id;
  bool operator==(const DBPointer&) const = default;
};
// 0x0D JavaScript code (no scope) and 0x0F code with scope (Scope set).
struct JavaScript {
  std::string Code;
  std::optional<M> Scope;
  // Elements of the scope a bounded decode left out (none when it was decoded whole),
  // and whether the scope holds a value that could not be shown. The scope is a map, so
  // no element of it can mark where its text would stop.
  std::size_t ScopeOmitted = 0;
  bool ScopeUnrenderable = false;
  bool operator==(const JavaScript&) const;
};
// 0x0E symbol (deprecated).
struct Symbol {
  std::string Text;
  bool operator==(const Symbol&) const = default;
};
// 0x11 internal MongoDB timestamp: seconds in the high 32 bits, ordinal in the low 32.
struct MongoTimestamp {
  std::uint64_t Value = 0;
  bool operator==(const MongoTimestamp&) const = default;
};
// 0x13 decimal128, kept as its two little-endian halves; never interpreted.
struct Decimal128 {
  std::uint64_t Low = 0;
  std::uint64_t High = 0;
  bool operator==(const Decimal128&) const = default;
};
// 0xFF min key and 0x7F max key.
enum class OrderKey : std::uint8_t { Min, Max };
// Not a BSON kind: stands last in a document or array whose further elements were
// checked but not built (a bounded decode), or between the leading elements of a list
// and the later ones picked out of it. `Count` elements are missing there;
// `Unrenderable` says one of them holds a value the text form cannot show.
struct Omitted {
  std::size_t Count = 0;
  bool Unrenderable = false;
  bool operator==(const Omitted&) const = default;
};

using ValueVariant =
    std::variant<Null, double, std::string, D, M, Array, Bytes, Binary, Undefined, ObjectId, bool,
                 DateTime, RegEx, DBPointer, JavaScript, Symbol, std::int32_t, MongoTimestamp,
                 std::int64_t, Decimal128, OrderKey, Omitted>;

// A decoded value. Inherits the variant so std::visit, std::get_if and
// std::holds_alternative work on it directly.
struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  Value();

  const ValueVariant& variant() const { return *this; }
  ValueVariant& variant() { return *this; }
};

struct DocElem {
  std::string Name;
  ::qv::bson::Value Value;
  bool operator==(const DocElem&) const = default;
};

// Defined here, where every alternative is complete.
inline Value::Value() : ValueVariant(std::in_place_type<Null>) {}

inline bool JavaScript::operator==(const JavaScript& o) const {
  return Code == o.Code && Scope == o.Scope && ScopeOmitted == o.ScopeOmitted &&
         ScopeUnrenderable == o.ScopeUnrenderable;
}

// An element value left undecoded: its kind byte and the bytes of the value. `Data`
// points into the bytes that were decoded and is valid only as long as they are.
struct Raw {
  std::uint8_t Kind = 0;
  std::string_view Data;
};

struct RawDocElem {
  std::string_view Name;
  Raw Value;
};

// Raw document: element names and undecoded values, viewing the decoded bytes.
using RawD = std::vector<RawDocElem>;

// The fixed type name of a value's kind ("string", "int64", "bson.D", ...).
std::string_view TypeName(const Value& v);

// The last element of `doc` named exactly `name`, or nullptr.
const DocElem* FindLast(const D& doc, std::string_view name);

}  // namespace qv::bson
