/*
 * Turns length-prefixed gob messages into Value trees. Next reads a length and a body and hands
 * the body to message, where the sign of the leading id decides between defineType, which stores a
 * type, and the decode methods, which call each other down the nested value. Stored types outlive
 * the message that brought them, so a definition must arrive before the first value that uses it,
 * and one Decoder must see the messages of its stream in order. Failures travel up as error
 * results through the two macros, without exceptions.
 */
#include "link/gob_decoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace qv::gob {

// Reads the primitives of one message; every read checks what is left.
class Decoder::Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  std::size_t left() const { return b_.size() - pos_; }

  // A first byte below 0x80 is the number itself. Otherwise it is 256 minus the count of
  // big-endian bytes that follow: FE 01 00 gives n = 2 and the value 256.
  Result<uint64_t> uint() {
    if (left() < 1) return Err("gob: unexpected end of message");
    auto first = static_cast<unsigned char>(b_[pos_++]);
    if (first < 0x80) return first;
    std::size_t n = 256 - first;
    // More than eight bytes would shift the leading ones out of the 64-bit result, so a first byte
    // of 0x80 (n = 128) is refused here.
    if (n > 8) return Err(fmt::format("gob: invalid unsigned integer length {}", n));
    if (left() < n) return Err("gob: unexpected end of message");
    uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) u = (u << 8) | static_cast<unsigned char>(b_[pos_++]);
    return u;
  }
  // The lowest bit carries the sign and the rest the magnitude, complemented for negative numbers:
  // 6 gives 3, while 5 gives ~2 = -3.
  Result<int64_t> integer() {
    auto u = uint();
    if (!u) return std::unexpected(u.error());
    return (*u & 1) ? static_cast<int64_t>(~(*u >> 1)) : static_cast<int64_t>(*u >> 1);
  }
  // The bits of the double travel in reversed byte order, so the zero bytes common at the end of a
  // mantissa become leading zeros and cost nothing: 0xF03F swaps to 0x3FF0000000000000, which is
  // 1.0.
  Result<double> floating() {
    auto u = uint();
    if (!u) return std::unexpected(u.error());
    return std::bit_cast<double>(std::byteswap(*u));
  }
  // A count that must fit in what is left, each counted item taking at least `unit` bytes.
  Result<std::size_t> count(std::size_t unit) {
    auto n = uint();
    if (!n) return std::unexpected(n.error());
    // Dividing what is left, rather than multiplying the count, keeps a huge count from
    // overflowing the test. With 5 bytes left and a unit of 2, a count of 2 passes and 3 is
    // refused.
    if (*n > left() / unit)
      return Err(fmt::format("gob: count {} exceeds the {} bytes left in the message", *n, left()));
    return static_cast<std::size_t>(*n);
  }
  // Returns a copy, because the bytes under the cursor belong to a buffer that the next message
  // overwrites. The count is checked first, so substr cannot come back shorter than asked.
  Result<std::string> bytes() {
    auto n = count(1);
    if (!n) return std::unexpected(n.error());
    std::string s(b_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }
  std::size_t pos() const { return pos_; }

 private:
  // The viewed bytes must stay in place while the cursor is in use. Reads check left() before they
  // advance pos_, so pos_ never passes the end and left() cannot wrap.
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Expands to several statements, so it needs a braced block around it. The variable holds the
// Result, not the value, which is why callers dereference it.
#define QV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(var.error())
// The return leaves the innermost function: inside a field lambda it ends only the lambda, and
// eachField then passes the error on.
#define QV_CHECK(expr) \
  if (auto st_ = (expr); !st_) return std::unexpected(st_.error())

namespace {

// Runs `fn(fieldNumber)` for every field of a struct encoding until its end mark; the
// field numbers are checked against `fields`.
template <typename F>
Status eachField(auto& c, std::size_t fields, F&& fn) {
  // Field numbers are sent as steps from the previous field, starting before field 0: the steps 1,
  // 2, 0 visit fields 0 and 2 and then end. Steps are positive, so fields arrive in rising order
  // and none can come twice.
  int64_t field = -1;
  for (;;) {
    auto delta = c.uint();
    if (!delta) return std::unexpected(delta.error());
    if (*delta == 0) return {};
    // The first test bounds the step before it is cast and added, so the signed sum cannot
    // overflow. With 3 fields and field 1 just read, a step of 2 would reach 3 and is refused.
    if (*delta > fields || field + static_cast<int64_t>(*delta) >= static_cast<int64_t>(fields))
      return Err(
          fmt::format("gob: field number {} out of range", field + static_cast<int64_t>(*delta)));
    field += static_cast<int64_t>(*delta);
    if (auto st = fn(static_cast<int>(field)); !st) return st;
  }
}

// CommonType {Name string; Id int}.
Status readCommon(auto& c, WireType& wt) {
  return eachField(c, 2, [&](int f) -> Status {
    if (f == 0) {
      auto s = c.bytes();
      if (!s) return std::unexpected(s.error());
      wt.Name = std::move(*s);
    } else {
      // The id must be read to move past it but is not kept: types are stored under the id that
      // introduced the definition.
      auto id = c.integer();
      if (!id) return std::unexpected(id.error());
    }
    return {};
  });
}

// Never yields 0, which lets defineType use 0 to mean that no id was sent.
Result<int> readTypeId(auto& c) {
  auto id = c.integer();
  if (!id) return std::unexpected(id.error());
  if (*id <= 0 || *id > INT32_MAX) return Err(fmt::format("gob: invalid type id {}", *id));
  return static_cast<int>(*id);
}

}  // namespace

// Only ids from kFirstUserId up are stored, so a built-in id gives null here, and callers treat
// that as a value that is not a struct.
std::shared_ptr<const WireType> Decoder::find(int id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : it->second;
}

// Builds the type aside and stores it only after the checks at the end, so a refused definition
// leaves no entry. Element ids are not looked up here but when a value is decoded, so types may
// refer to themselves or to types defined later.
Status Decoder::defineType(Cursor& c, int id) {
  if (id < kFirstUserId || types_.count(id))
    return Err(fmt::format("gob: duplicate or reserved type id {} received", id));
  if (types_.size() >= limits_.MaxTypes)
    return Err(fmt::format("gob: more than {} types defined on one stream", limits_.MaxTypes));
  auto wt = std::make_shared<WireType>();
  // Counts the wireType fields received. Exactly one may be present: none would leave the kind
  // unset, and a second would overwrite the first.
  int kinds = 0;
  // wireType {ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT, TextMarshalerT}
  auto st = eachField(c, 7, [&](int f) -> Status {
    ++kinds;
    switch (f) {
      case 0:  // arrayType {CommonType; Elem typeId; Len int}
        wt->kind = Kind::Array;
        return eachField(c, 3, [&](int g) -> Status {
          if (g == 0) return readCommon(c, *wt);
          if (g == 1) {
            QV_TRY(e, readTypeId(c));
            wt->Elem = *e;
            return {};
          }
          QV_TRY(n, c.integer());
          if (*n < 0) return Err("gob: negative array length");
          wt->Len = *n;
          return {};
        });
      case 1:  // sliceType {CommonType; Elem typeId}
        wt->kind = Kind::Slice;
        return eachField(c, 2, [&](int g) -> Status {
          if (g == 0) return readCommon(c, *wt);
          QV_TRY(e, readTypeId(c));
          wt->Elem = *e;
          return {};
        });
      case 2:  // structType {CommonType; Field []*fieldType{Name string; Id typeId}}
        wt->kind = Kind::Struct;
        return eachField(c, 2, [&](int g) -> Status {
          if (g == 0) return readCommon(c, *wt);
          QV_TRY(n, c.count(1));
          // Definitions live as long as the stream: their fields are bounded over all of
          // them, and kept only as they are read.
          if (*n > limits_.MaxFields - fields_)
            return Err(fmt::format("gob: more than {} struct fields defined on one stream",
                                   limits_.MaxFields));
          for (std::size_t i = 0; i < *n; ++i) {
            std::pair<std::string, int> fld;
            QV_CHECK(eachField(c, 2, [&](int h) -> Status {
              if (h == 0) {
                QV_TRY(s, c.bytes());
                fld.first = std::move(*s);
                return {};
              }
              QV_TRY(e, readTypeId(c));
              fld.second = *e;
              return {};
            }));
            // The pair starts with id 0, so a field entry that ended without sending its type is
            // caught here.
            if (fld.second == 0) return Err("gob: struct field without a type");
            wt->Fields.push_back(std::move(fld));
          }
          return {};
        });
      case 3:  // mapType {CommonType; Key typeId; Elem typeId}
        wt->kind = Kind::Map;
        return eachField(c, 3, [&](int g) -> Status {
          if (g == 0) return readCommon(c, *wt);
          QV_TRY(e, readTypeId(c));
          (g == 1 ? wt->Key : wt->Elem) = *e;
          return {};
        });
      // Fields 4, 5 and 6 share one shape and are all kept as Opaque.
      default:  // gobEncoderType {CommonType}: the value travels as counted bytes
        wt->kind = Kind::Opaque;
        return eachField(c, 1, [&](int) { return readCommon(c, *wt); });
    }
  });
  if (!st) return st;
  if (kinds != 1) return Err("gob: type definition names no single kind");
  // Omitted fields simply do not appear on the wire, so a missing element type can be noticed only
  // once the whole definition has been read.
  if ((wt->kind == Kind::Array || wt->kind == Kind::Slice) && wt->Elem == 0)
    return Err("gob: array or slice type without an element type");
  if (wt->kind == Kind::Map && (wt->Key == 0 || wt->Elem == 0))
    return Err("gob: map type without key or element type");
  // Only accepted definitions count. Each was held to what remained of MaxFields, so fields_
  // cannot exceed the limit and the subtraction above cannot wrap.
  fields_ += wt->Fields.size();
  types_[id] = std::move(wt);
  return {};
}

// Sent receives a pair of field index and value for the fields that were on the wire, in rising
// order; omitted fields have no entry. The type pointer is shared with the value, so field names
// stay available after the decoder is gone.
Status Decoder::decodeStruct(Cursor& c, const std::shared_ptr<const WireType>& wt, Value& out,
                             int depth) {
  StructValue s;
  s.Wire = wt;
  QV_CHECK(eachField(c, wt->Fields.size(), [&](int f) {
    // The entry is added first so that the value is decoded in place. Nested structs fill lists of
    // their own, so the reference to the last entry stays valid.
    s.Sent.emplace_back(f, Value());
    return decodeValue(c, wt->Fields[static_cast<std::size_t>(f)].second, s.Sent.back().second,
                       depth + 1);
  }));
  out = Value(std::move(s));
  return {};
}

// Reads the type name, any inline definitions, the concrete type id, a byte length and then the
// value itself.
Status Decoder::decodeInterface(Cursor& c, Value& out, int depth) {
  QV_TRY(name, c.bytes());
  // An empty name stands for a nil interface, and nothing follows it.
  if (name->empty()) {
    out = Value();
    return {};
  }
  if (name->size() > 1024) return Err("gob: interface type name too long");
  // The concrete type id, possibly after definitions sent inside the value.
  int64_t id = 0;
  for (;;) {
    QV_TRY(i, c.integer());
    id = *i;
    if (id >= 0) break;
    // Checked before the sign is flipped: -2147483648 would become 2147483648, which does not fit
    // an int.
    if (id < -INT32_MAX) return Err(fmt::format("gob: invalid type id {}", id));
    QV_CHECK(defineType(c, static_cast<int>(-id)));
    // A number stands between an inline definition and the next id. It is read and dropped;
    // otherwise it would be taken for that id.
    if (c.left() > 0) QV_CHECK(c.uint());
  }
  if (id == 0 || id > INT32_MAX) return Err(fmt::format("gob: invalid type id {}", id));
  QV_TRY(len, c.count(1));
  // The end is fixed before the value is read. The readers below are bounded by the whole message,
  // not by this length, so the two positions are compared afterwards.
  std::size_t end = c.pos() + *len;
  Interface iv;
  iv.Name = std::move(*name);
  iv.ConcreteId = static_cast<int>(id);
  iv.Inner = std::make_shared<Value>();
  auto wt = find(iv.ConcreteId);
  if (wt && wt->kind == Kind::Struct) {
    QV_CHECK(decodeStruct(c, wt, *iv.Inner, depth + 1));
  } else {
    // A struct begins with its own field steps; other kinds have a single zero in that place.
    QV_TRY(delta, c.uint());
    if (*delta != 0) return Err("gob: non-zero delta for a single value");
    QV_CHECK(decodeValue(c, iv.ConcreteId, *iv.Inner, depth + 1));
  }
  if (c.pos() != end) return Err("gob: interface value length does not match its contents");
  out = Value(std::move(iv));
  return {};
}

// Built-in ids are decoded directly and others through their stored definition. The outermost
// value has depth 0, so with MaxDepth 32 the levels 0 to 32 are accepted.
Status Decoder::decodeValue(Cursor& c, int id, Value& out, int depth) {
  if (depth > limits_.MaxDepth) return Err("gob: value nested too deeply");
  switch (id) {
    case kBoolId: {
      QV_TRY(u, c.uint());
      out = Value(*u != 0);
      return {};
    }
    case kIntId: {
      QV_TRY(i, c.integer());
      out = Value(*i);
      return {};
    }
    case kUintId: {
      QV_TRY(u, c.uint());
      out = Value(*u);
      return {};
    }
    case kFloatId: {
      QV_TRY(f, c.floating());
      out = Value(*f);
      return {};
    }
    // Both become a std::string; the bytes are not checked as text.
    case kBytesId:
    case kStringId: {
      QV_TRY(s, c.bytes());
      out = Value(std::move(*s));
      return {};
    }
    case kComplexId: {
      QV_TRY(re, c.floating());
      QV_TRY(im, c.floating());
      out = Value(Complex{*re, *im});
      return {};
    }
    case kInterfaceId:
      return decodeInterface(c, out, depth);
    default:
      break;
  }
  auto wt = find(id);
  if (!wt) return Err(fmt::format("gob: unknown type id {}", id));
  switch (wt->kind) {
    case Kind::Struct:
      return decodeStruct(c, wt, out, depth);
    // A count is only a claim: items are added as they are read, each having taken at
    // least a byte of the message, and nothing is made for a level the depth refuses. A
    // count set ahead would cost a value's size per claimed byte, at every level of a
    // recursive type.
    case Kind::Array:
    case Kind::Slice: {
      QV_TRY(n, c.count(1));
      // An array repeats its length with each value and must agree with its definition; a slice
      // may have any count that fits.
      if (wt->kind == Kind::Array && static_cast<int64_t>(*n) != wt->Len)
        return Err(fmt::format("gob: array length {} does not match its type's {}", *n, wt->Len));
      // An empty list at the deepest allowed level is still accepted, since it needs no further
      // level.
      if (*n > 0 && depth + 1 > limits_.MaxDepth) return Err("gob: value nested too deeply");
      List l;
      for (std::size_t i = 0; i < *n; ++i) {
        Value item;
        QV_CHECK(decodeValue(c, wt->Elem, item, depth + 1));
        l.Items.push_back(std::move(item));
      }
      out = Value(std::move(l));
      return {};
    }
    case Kind::Map: {
      // A key and an element take at least one byte each, so 7 bytes left allow at most 3 entries.
      // Entries keep their wire order, and repeated keys are not merged.
      QV_TRY(n, c.count(2));
      if (*n > 0 && depth + 1 > limits_.MaxDepth) return Err("gob: value nested too deeply");
      MapEntries m;
      for (std::size_t i = 0; i < *n; ++i) {
        Value k, v;
        QV_CHECK(decodeValue(c, wt->Key, k, depth + 1));
        QV_CHECK(decodeValue(c, wt->Elem, v, depth + 1));
        m.Entries.emplace_back(std::move(k), std::move(v));
      }
      out = Value(std::move(m));
      return {};
    }
    default: {
      QV_TRY(s, c.bytes());
      out = Value(std::move(*s));
      return {};
    }
  }
}

// One message: true with `out` filled when it carried a value, false for a definition.
Result<bool> Decoder::message(std::string_view body, Decoded& out) {
  Cursor c(body);
  QV_TRY(id, c.integer());
  // A negative id announces the definition of the type with the positive id, so -70 defines type
  // 70.
  if (*id < 0) {
    if (*id < -INT32_MAX) return Err(fmt::format("gob: invalid type id {}", *id));
    QV_CHECK(defineType(c, static_cast<int>(-*id)));
    if (c.left() != 0) return Err("gob: extra data after a type definition");
    return false;
  }
  if (*id == 0 || *id > INT32_MAX) return Err(fmt::format("gob: invalid type id {}", *id));
  out.TypeId = static_cast<int>(*id);
  auto wt = find(out.TypeId);
  out.TypeName = wt ? wt->Name : "";
  if (wt && wt->kind == Kind::Struct) {
    QV_CHECK(decodeStruct(c, wt, out.value, 0));
  } else {
    QV_TRY(delta, c.uint());
    if (*delta != 0) return Err("gob: non-zero delta for a single value");
    QV_CHECK(decodeValue(c, out.TypeId, out.value, 0));
  }
  // Leftover bytes mean that the definition and the value disagree, so the message is refused
  // although a value was decoded.
  if (c.left() != 0) return Err("gob: extra data after a value");
  return true;
}

Result<Decoded> Decoder::Next(const ReadFull& read) {
  for (;;) {
    unsigned char first = 0;
    QV_CHECK(read(reinterpret_cast<char*>(&first), 1));
    uint64_t len = first;
    if (first >= 0x80) {
      // The same number form as Cursor::uint, but read straight from the source because no body is
      // in memory yet: FE 04 00 gives a length of 1024.
      std::size_t n = 256 - first;
      if (n > 8) return Err(fmt::format("gob: invalid message length prefix {:#x}", first));
      unsigned char be[8];
      QV_CHECK(read(reinterpret_cast<char*>(be), n));
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | be[i];
    }
    if (len == 0) return Err("gob: empty message");
    // Tested before the buffer is resized, so a large claimed length allocates nothing.
    if (len > limits_.MaxMessage)
      return Err(
          fmt::format("gob: message of {} bytes exceeds the limit of {}", len, limits_.MaxMessage));
    body_.resize(static_cast<std::size_t>(len));
    QV_CHECK(read(body_.data(), body_.size()));
    Decoded d;
    QV_TRY(isValue, message(body_, d));
    if (*isValue) return d;
  }
}

// Feeds the other overload from memory. The position must not lie beyond the end of the bytes,
// since the subtraction is unsigned. After an error it may already have moved past part of a
// message.
Result<Decoded> Decoder::Next(std::string_view bytes, std::size_t& pos) {
  return Next([&](char* buf, std::size_t n) -> Status {
    if (bytes.size() - pos < n) return Err("EOF");
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return {};
  });
}

}  // namespace qv::gob
