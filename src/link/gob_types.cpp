/*
 * Builds the type descriptions used to encode records, and finds fields in decoded structs. The
 * descriptions are shared and immutable, so one can serve as the element of many others. A lookup
 * by name first finds the field's index in the sender's type, then searches the values sent for
 * that index.
 */
#include "link/gob_types.h"

namespace qv::gob {

TypePtr BasicType(Kind k) {
  static const TypePtr kinds[] = {
      std::make_shared<Type>(Type{Kind::Bool}),    std::make_shared<Type>(Type{Kind::Int}),
      std::make_shared<Type>(Type{Kind::Uint}),    std::make_shared<Type>(Type{Kind::Float}),
      std::make_shared<Type>(Type{Kind::Bytes}),   std::make_shared<Type>(Type{Kind::String}),
      std::make_shared<Type>(Type{Kind::Complex}), std::make_shared<Type>(Type{Kind::Interface}),
  };
  auto i = static_cast<std::size_t>(k);
  // The table follows the order of Kind, from Bool at 0 to Interface at 7. Array is 8, so it and
  // the kinds after it give nullptr.
  return i < std::size(kinds) ? kinds[i] : nullptr;
}

TypePtr SliceOf(std::string name, TypePtr elem) {
  return std::make_shared<Type>(Type{Kind::Slice, std::move(name), std::move(elem)});
}

TypePtr MapOf(std::string name, TypePtr key, TypePtr elem) {
  // Type declares Elem before Key, so this positional initializer takes the element first, the
  // reverse of the parameter order.
  return std::make_shared<Type>(Type{Kind::Map, std::move(name), std::move(elem), std::move(key)});
}

TypePtr StructOf(std::string name, std::vector<Field> fields) {
  Type t{Kind::Struct, std::move(name)};
  t.Fields = std::move(fields);
  return std::make_shared<Type>(std::move(t));
}

int StructValue::FieldIndex(std::string_view name) const {
  if (!Wire) return -1;
  for (std::size_t i = 0; i < Wire->Fields.size(); ++i)
    if (Wire->Fields[i].first == name) return static_cast<int>(i);
  return -1;
}

const Value* StructValue::SentAt(int index) const {
  for (const auto& [i, v] : Sent)
    if (i == index) return &v;
  return nullptr;
}

const Value* StructValue::Find(std::string_view name) const {
  int i = FieldIndex(name);
  return i < 0 ? nullptr : SentAt(i);
}

std::string_view InterfaceName(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int64";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return "float64";
    case Kind::Bytes:
      return "[]uint8";
    case Kind::String:
      return "string";
    case Kind::Complex:
      return "complex128";
    default:
      return "";
  }
}

}  // namespace qv::gob
