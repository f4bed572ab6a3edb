// The Go gob stream's type and value model: what a record type looks like on the wire
// (the wire type description a peer sends before the first value of a type) and a value
// of such a type, in a form both the encoder and the decoder work with.
//
// The sibling metrics agent is a Go program that reads and writes its records with
// encoding/gob, so this follows Go's published encoding exactly: signed and unsigned
// integers of any width are one "int" or "uint" on the wire, floats are float64, strings
// and byte slices are counted bytes, structs are matched field by field by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::gob {

// The ids every gob connection knows without a definition.
enum BuiltinId : int {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
  // Ids 9..15 are reserved; 16..23 describe wire types themselves.
  kWireTypeId = 16,
  // The first id a stream may define.
  kFirstUserId = 65,
};

enum class Kind : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  Bytes,
  String,
  Complex,
  Interface,
  Array,
  Slice,
  Map,
  Struct,
  // GobEncoder, BinaryMarshaler or TextMarshaler values: counted bytes on the wire.
  Opaque,
};

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Field {
  std::string Name;
  TypePtr FieldType;
};

// A type as this program describes its own records to the encoder. Basic kinds need no
// name; composite kinds carry the name sent in their definition.
struct Type {
  Kind kind = Kind::Bool;
  std::string Name;
  TypePtr Elem;               // Array, Slice, Map
  TypePtr Key;                // Map
  int64_t Len = 0;            // Array
  std::vector<Field> Fields;  // Struct
};

// The shared descriptions of the basic kinds.
TypePtr BasicType(Kind k);
TypePtr SliceOf(std::string name, TypePtr elem);
TypePtr MapOf(std::string name, TypePtr key, TypePtr elem);
TypePtr StructOf(std::string name, std::vector<Field> fields);

struct Value;

struct Complex {
  double Re = 0;
  double Im = 0;
  bool operator==(const Complex&) const = default;
};

// A non-nil interface value: the concrete type's registered name and the value itself.
// For decoded values `ConcreteId` is the stream's id of the concrete type.
struct Interface {
  std::string Name;
  TypePtr Concrete;    // used when encoding
  int ConcreteId = 0;  // set when decoding
  std::shared_ptr<Value> Inner;
};

struct List {
  std::vector<Value> Items;
};

struct MapEntries {
  std::vector<std::pair<Value, Value>> Entries;
};

// A type as the peer defined it on the stream.
struct WireType {
  Kind kind = Kind::Struct;
  std::string Name;
  int Elem = 0;
  int Key = 0;
  int64_t Len = 0;
  std::vector<std::pair<std::string, int>> Fields;  // name and type id
};

// A struct value. To encode: `Fields` in the order of the type's fields, nil for a field
// left out. Decoded: the sender's type and only the fields it sent, by their index in
// that type, so a value costs memory in proportion to its bytes, not to its type's size.
struct StructValue {
  std::vector<Value> Fields;
  std::shared_ptr<const WireType> Wire;
  std::vector<std::pair<int, Value>> Sent;

  // The index of the sender's field called `name`, or -1.
  int FieldIndex(std::string_view name) const;
  // The value of the field called `name` in a decoded struct, or nullptr when the
  // sender's type has no such field or did not send it (gob leaves zero values out).
  const Value* Find(std::string_view name) const;
  const Value* SentAt(int index) const;
};

// One value. monostate is "nil": an omitted struct field or a nil interface.
struct Value {
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               Complex, Interface, List, MapEntries, StructValue>;
  Variant v;

  Value() = default;
  template <typename T>
  Value(T x) : v(std::move(x)) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
};

// The registered names Go gives the basic types inside interface values.
std::string_view InterfaceName(Kind k);

}  // namespace qv::gob
