/*
 * Turns typed Value trees into gob messages. Encode collects new type definitions in one buffer
 * and the value in another, then appends the definitions first. The definitions come from idOf and
 * define, which call each other down the element types, while encodeField and encodeStruct walk
 * the value and may ask for more ids when they meet an interface. The id table lasts across calls,
 * so one Encoder serves one stream and its output must be sent in the order it was made.
 */
#include "link/gob_encoder.h"

#include <bit>
#include <cstring>

namespace qv::gob {

namespace {

// Nesting beyond this is a programming fault in a record description, not data.
constexpr int kMaxEncodeDepth = 64;

void putString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

// One message: its length, then its bytes.
void putMessage(std::string& out, const std::string& body) {
  PutUint(out, body.size());
  out += body;
}

// gob's CommonType: the name (left out when empty, like any zero field) and the id.
void putCommon(std::string& out, const std::string& name, int id) {
  // Name is field 0 and id is field 1, each written as the step from the previous field. With a
  // name the steps are 1 and 1; without one the id is reached from -1 by a step of 2.
  int field = -1;
  if (!name.empty()) {
    PutUint(out, 0 - field);
    putString(out, name);
    field = 0;
  }
  PutUint(out, 1 - field);
  PutInt(out, id);
  PutUint(out, 0);
}

std::string mismatch(const TypePtr& t) {
  return "gob: value does not match its type " + (t->Name.empty() ? "(basic)" : t->Name);
}

}  // namespace

// Numbers below 0x80 take one byte. Larger ones take a byte of 256 minus the length, then the
// big-endian bytes without leading zeros: 1000 is 0x03E8 and becomes FE 03 E8.
void PutUint(std::string& out, uint64_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
    return;
  }
  unsigned char be[8];
  int n = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    unsigned char b = static_cast<unsigned char>(u >> shift);
    // Drops zeros only until the first non-zero byte; later ones are part of the number, as in
    // 0x0100.
    if (n == 0 && b == 0) continue;
    be[n++] = b;
  }
  out += static_cast<char>(static_cast<unsigned char>(256 - n));
  out.append(reinterpret_cast<const char*>(be), static_cast<std::size_t>(n));
}

// The sign goes into the lowest bit, and negative numbers are complemented first: 3 becomes 6, and
// -3 becomes (2 << 1) | 1 = 5. Working on the unsigned form keeps the most negative value free of
// overflow.
void PutInt(std::string& out, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  PutUint(out, u);
}

// Reversing the bytes turns trailing zeros of the mantissa into leading ones, which PutUint drops:
// 0.5 is 0x3FE0000000000000, swaps to 0xE03F and takes three bytes instead of nine.
void PutFloat(std::string& out, double f) {
  PutUint(out, std::byteswap(std::bit_cast<uint64_t>(f)));
}

int Encoder::idOf(const TypePtr& t, std::string& defs) {
  switch (t->kind) {
    case Kind::Bool:
      return kBoolId;
    case Kind::Int:
      return kIntId;
    case Kind::Uint:
      return kUintId;
    case Kind::Float:
      return kFloatId;
    case Kind::Bytes:
      return kBytesId;
    case Kind::String:
      return kStringId;
    case Kind::Complex:
      return kComplexId;
    case Kind::Interface:
      return kInterfaceId;
    default:
      break;
  }
  // Types are told apart by address, not by content: two equal descriptions held in separate
  // objects get separate ids and definitions.
  if (auto it = ids_.find(t.get()); it != ids_.end()) return it->second;
  int id = next_++;
  // The id is taken before the element types are visited, so a type may refer to itself.
  ids_[t.get()] = id;
  // The table is keyed by raw address. If a type were freed, a new one at the same address would
  // be given the old id.
  keep_.push_back(t);
  define(t, id, defs);
  return id;
}

// Element ids are requested before this type's message is appended, so inner definitions land in
// defs ahead of the outer one, even though the outer type took the lower id. A type that contains
// itself finds its id already in the table, which ends the recursion.
void Encoder::define(const TypePtr& t, int id, std::string& defs) {
  std::string body;
  // The negative id is what tells the receiver that this message is a definition and not a value.
  PutInt(body, -id);
  switch (t->kind) {
    case Kind::Array: {
      int elem = idOf(t->Elem, defs);
      // Fields are written as steps from -1, so a step of 1 selects field 0. The next step of 1
      // opens the nested CommonType in the same way.
      PutUint(body, 1);  // wireType.ArrayT
      PutUint(body, 1);
      putCommon(body, t->Name, id);
      PutUint(body, 1);
      PutInt(body, elem);
      // A length of zero is left out like other zero fields.
      if (t->Len != 0) {
        PutUint(body, 1);
        PutInt(body, t->Len);
      }
      PutUint(body, 0);
      break;
    }
    case Kind::Slice: {
      int elem = idOf(t->Elem, defs);
      PutUint(body, 2);  // wireType.SliceT
      PutUint(body, 1);
      putCommon(body, t->Name, id);
      PutUint(body, 1);
      PutInt(body, elem);
      PutUint(body, 0);
      break;
    }
    case Kind::Map: {
      int key = idOf(t->Key, defs);
      int elem = idOf(t->Elem, defs);
      PutUint(body, 4);  // wireType.MapT
      PutUint(body, 1);
      putCommon(body, t->Name, id);
      PutUint(body, 1);
      PutInt(body, key);
      PutUint(body, 1);
      PutInt(body, elem);
      PutUint(body, 0);
      break;
    }
    case Kind::Struct: {
      std::vector<int> fieldIds;
      for (const Field& f : t->Fields) fieldIds.push_back(idOf(f.FieldType, defs));
      PutUint(body, 3);  // wireType.StructT
      PutUint(body, 1);
      putCommon(body, t->Name, id);
      if (!t->Fields.empty()) {
        PutUint(body, 1);
        // Counts are unsigned while type ids are signed; swapping PutUint and PutInt would double
        // or halve the number read.
        PutUint(body, t->Fields.size());
        for (std::size_t i = 0; i < t->Fields.size(); ++i) {
          PutUint(body, 1);
          putString(body, t->Fields[i].Name);
          PutUint(body, 1);
          PutInt(body, fieldIds[i]);
          PutUint(body, 0);
        }
      }
      PutUint(body, 0);
      break;
    }
    default: {
      PutUint(body, 5);  // wireType.GobEncoderT
      PutUint(body, 1);
      putCommon(body, t->Name, id);
      break;
    }
  }
  PutUint(body, 0);  // end of wireType
  putMessage(defs, body);
}

// Values are matched to the type's fields by position. The value may have fewer than the type, and
// the missing ones at the end are not sent; more than the type has is a mismatch.
Status Encoder::encodeStruct(const TypePtr& t, const Value& v, std::string& body, std::string& defs,
                             int depth) {
  const auto* s = v.As<StructValue>();
  if (!s || s->Fields.size() > t->Fields.size()) return Err(mismatch(t));
  int last = -1;
  for (std::size_t i = 0; i < s->Fields.size(); ++i) {
    const Value& f = s->Fields[i];
    if (f.IsNil()) continue;
    // Encoded into its own buffer, because the step to this field may be written only once it is
    // known that something will be sent.
    std::string field;
    auto st = encodeField(t->Fields[i].FieldType, f, false, field, defs, depth + 1);
    if (!st) return st;
    if (field.empty()) continue;  // the zero value: left out
    // The step spans the fields left out in between: when only fields 0 and 3 are sent, the steps
    // are 1 and 3.
    PutUint(body, static_cast<uint64_t>(static_cast<int>(i) - last));
    body += field;
    last = static_cast<int>(i);
  }
  // The end mark is written even when no field was sent, so a nested struct full of zeros still
  // yields one byte and is not left out by the struct around it.
  PutUint(body, 0);
  return {};
}

// Appends the value's encoding, or nothing when it is the zero value and !sendZero.
Status Encoder::encodeField(const TypePtr& t, const Value& v, bool sendZero, std::string& body,
                            std::string& defs, int depth) {
  // Bounds the recursion for values and types that contain themselves.
  if (depth > kMaxEncodeDepth) return Err("gob: value nested too deeply");
  switch (t->kind) {
    case Kind::Bool: {
      const bool* b = v.As<bool>();
      if (!b) return Err(mismatch(t));
      if (*b || sendZero) PutUint(body, *b ? 1 : 0);
      return {};
    }
    case Kind::Int: {
      const int64_t* i = v.As<int64_t>();
      if (!i) return Err(mismatch(t));
      if (*i != 0 || sendZero) PutInt(body, *i);
      return {};
    }
    case Kind::Uint: {
      const uint64_t* u = v.As<uint64_t>();
      if (!u) return Err(mismatch(t));
      if (*u != 0 || sendZero) PutUint(body, *u);
      return {};
    }
    case Kind::Float: {
      const double* f = v.As<double>();
      if (!f) return Err(mismatch(t));
      // Negative zero compares equal to 0 and is left out as well, while NaN compares unequal and
      // is sent.
      if (*f != 0 || sendZero) PutFloat(body, *f);
      return {};
    }
    case Kind::Complex: {
      const Complex* c = v.As<Complex>();
      if (!c) return Err(mismatch(t));
      // Both parts go out when either is non-zero, because the receiver reads two numbers in a
      // row.
      if (c->Re != 0 || c->Im != 0 || sendZero) {
        PutFloat(body, c->Re);
        PutFloat(body, c->Im);
      }
      return {};
    }
    case Kind::Bytes:
    case Kind::String:
    case Kind::Opaque: {
      const std::string* s = v.As<std::string>();
      if (!s) return Err(mismatch(t));
      if (!s->empty() || sendZero) putString(body, *s);
      return {};
    }
    case Kind::Interface: {
      const Interface* iv = v.As<Interface>();
      // A nil interface is written as an empty name, a single zero byte, and only where a value
      // must be present.
      if (!iv || !iv->Inner) {
        if (sendZero) PutUint(body, 0);
        return {};
      }
      if (iv->Name.empty() || !iv->Concrete) return Err("gob: interface value without a type name");
      putString(body, iv->Name);
      // Definitions the concrete type needs go out as their own messages before this one.
      PutInt(body, idOf(iv->Concrete, defs));
      // Built apart because its byte length has to precede it.
      std::string inner;
      if (iv->Concrete->kind == Kind::Struct) {
        if (auto st = encodeStruct(iv->Concrete, *iv->Inner, inner, defs, depth + 1); !st)
          return st;
      } else {
        PutUint(inner, 0);  // a non-struct value travels as a struct of one field
        if (auto st = encodeField(iv->Concrete, *iv->Inner, true, inner, defs, depth + 1); !st)
          return st;
      }
      putMessage(body, inner);
      return {};
    }
    case Kind::Array:
    case Kind::Slice: {
      const List* l = v.As<List>();
      if (!l) return Err(mismatch(t));
      if (t->kind == Kind::Array && static_cast<int64_t>(l->Items.size()) != t->Len)
        return Err(mismatch(t));
      // An empty slice field can be left out, but an array of length zero is still written as a
      // count of 0.
      if (l->Items.empty() && t->kind == Kind::Slice && !sendZero) return {};
      PutUint(body, l->Items.size());
      // Items carry no field number, so a skipped zero would shift the ones after it; sendZero is
      // therefore true, as it is for map keys and elements.
      for (const Value& item : l->Items)
        if (auto st = encodeField(t->Elem, item, true, body, defs, depth + 1); !st) return st;
      return {};
    }
    case Kind::Map: {
      const MapEntries* m = v.As<MapEntries>();
      if (!m) return Err(mismatch(t));
      // An empty map is written as a count of 0 even without sendZero; as a struct field it is
      // left out only when its Value is nil.
      PutUint(body, m->Entries.size());
      for (const auto& [k, e] : m->Entries) {
        if (auto st = encodeField(t->Key, k, true, body, defs, depth + 1); !st) return st;
        if (auto st = encodeField(t->Elem, e, true, body, defs, depth + 1); !st) return st;
      }
      return {};
    }
    // The depth is passed on unchanged because encodeStruct adds one for each field.
    case Kind::Struct:
      return encodeStruct(t, v, body, defs, depth);
  }
  return Err(mismatch(t));
}

Status Encoder::Encode(const TypePtr& type, const Value& value, std::string& out) {
  // Work on copies of the id table so a failed encode leaves the stream as it was.
  auto savedIds = ids_;
  auto savedNext = next_;
  auto savedKeep = keep_.size();
  std::string defs;
  std::string body;
  PutInt(body, idOf(type, defs));
  Status st;
  if (type->kind == Kind::Struct) {
    st = encodeStruct(type, value, body, defs, 0);
  } else {
    // A value that is not a struct has no field steps, so a zero takes their place. It is sent
    // even when it is the zero value, since the message would otherwise have no content.
    PutUint(body, 0);
    st = encodeField(type, value, true, body, defs, 0);
  }
  // The definitions collected in defs are dropped with the failed value, so their ids must go too;
  // otherwise a later value would name types the receiver was never told about. The kept types
  // only grow during a call, so cutting back to the saved size removes exactly the new ones.
  if (!st) {
    ids_ = std::move(savedIds);
    next_ = savedNext;
    keep_.resize(savedKeep);
    return st;
  }
  // Definitions come first, since the receiver must know a type by the time its value arrives.
  out += defs;
  putMessage(out, body);
  return {};
}

}  // namespace qv::gob
