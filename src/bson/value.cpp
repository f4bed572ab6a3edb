/*
 * Gives the printed name of the kind a decoded value currently holds, and finds an element of an
 * ordered document by name; the two lookups are independent and neither changes its argument.
 */
#include "bson/value.h"

#include <type_traits>

namespace qv::bson {

namespace {

// Names in the style of the platform-neutral type names the rest of the system prints
// after "UNK-" and in "%T" messages; every kind has exactly one.
template <typename T>
constexpr std::string_view kindName() {
  // The branch is picked at compile time. The closing assertion depends on T, so it fires only
  // when an unlisted type is asked for: a kind added to the variant without a branch here stops
  // the build.
  if constexpr (std::is_same_v<T, Null>)
    return "<nil>";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, D>)
    return "bson.D";
  else if constexpr (std::is_same_v<T, M>)
    return "bson.M";
  else if constexpr (std::is_same_v<T, Array>)
    return "[]interface {}";
  else if constexpr (std::is_same_v<T, Bytes>)
    return "[]uint8";
  else if constexpr (std::is_same_v<T, Binary>)
    return "bson.Binary";
  else if constexpr (std::is_same_v<T, Undefined>)
    return "bson.Undefined";
  else if constexpr (std::is_same_v<T, ObjectId>)
    return "bson.ObjectId";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, DateTime>)
    return "time.Time";
  else if constexpr (std::is_same_v<T, RegEx>)
    return "bson.RegEx";
  else if constexpr (std::is_same_v<T, DBPointer>)
    return "bson.DBPointer";
  else if constexpr (std::is_same_v<T, JavaScript>)
    return "bson.JavaScript";
  else if constexpr (std::is_same_v<T, Symbol>)
    return "bson.Symbol";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int";
  else if constexpr (std::is_same_v<T, MongoTimestamp>)
    return "bson.MongoTimestamp";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, Decimal128>)
    return "bson.Decimal128";
  else if constexpr (std::is_same_v<T, OrderKey>)
    return "bson.orderKey";
  else if constexpr (std::is_same_v<T, Omitted>)
    return "bson.Omitted";
  else
    static_assert(!sizeof(T), "every value kind needs a type name");
}

}  // namespace

// The view refers to a string literal, so it stays valid after `v` is gone.
std::string_view TypeName(const Value& v) {
  // The visitor sees a const reference; decay strips that so the exact type comparisons match.
  return std::visit([](const auto& x) { return kindName<std::decay_t<decltype(x)>>(); },
                    v.variant());
}

// With duplicate names the later element wins: in {a:1, b:2, a:3}, "a" gives the element holding
// 3. The result points into `doc`, which must outlive it.
const DocElem* FindLast(const D& doc, std::string_view name) {
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    if (it->Name == name) return &*it;
  }
  return nullptr;
}

}  // namespace qv::bson
