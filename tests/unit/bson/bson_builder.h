// A small BSON encoder for tests: builds documents element by element so each test
// states its input in a readable form, and can also write deliberately broken bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::bson::testing {

// Each method appends one element and returns the same object, so calls can be chained. Order and
// duplicate names are kept as written and nothing is validated, which lets tests produce broken
// input.
class Doc {
 public:
  Doc& dbl(std::string_view name, double v) {
    std::uint64_t bits;
    // Copying the bits is the defined way to read a double as an integer; le() then fixes the byte
    // order whatever the host uses.
    std::memcpy(&bits, &v, 8);
    return elem(0x01, name, le(bits, 8));
  }
  Doc& str(std::string_view name, std::string_view v) { return elem(0x02, name, bsonString(v)); }
  Doc& doc(std::string_view name, const Doc& d) { return elem(0x03, name, d.bytes()); }
  Doc& arr(std::string_view name, const Doc& items) { return elem(0x04, name, items.bytes()); }
  Doc& bin(std::string_view name, std::uint8_t subtype, std::string_view data) {
    // The length counts the data alone, without the subtype byte: "abcd" gives length 4, then the
    // subtype, then four bytes.
    return elem(0x05, name, le(data.size(), 4) + std::string(1, char(subtype)) + std::string(data));
  }
  Doc& undefined(std::string_view name) { return elem(0x06, name, ""); }
  Doc& oid(std::string_view name, std::string_view twelve) {
    return elem(0x07, name, std::string(twelve));
  }
  Doc& boolean(std::string_view name, bool v) {
    return elem(0x08, name, std::string(1, v ? 1 : 0));
  }
  Doc& date(std::string_view name, std::int64_t ms) {
    // The cast keeps the two's complement bits, so -1 ms becomes eight 0xFF bytes.
    return elem(0x09, name, le(std::uint64_t(ms), 8));
  }
  Doc& null(std::string_view name) { return elem(0x0A, name, ""); }
  Doc& regex(std::string_view name, std::string_view pat, std::string_view opts) {
    // Both parts end at their first 0 byte and carry no length, so neither may contain a 0.
    return elem(0x0B, name, std::string(pat) + '\0' + std::string(opts) + '\0');
  }
  Doc& dbptr(std::string_view name, std::string_view ns, std::string_view twelve) {
    return elem(0x0C, name, bsonString(ns) + std::string(twelve));
  }
  Doc& code(std::string_view name, std::string_view c) { return elem(0x0D, name, bsonString(c)); }
  Doc& symbol(std::string_view name, std::string_view s) { return elem(0x0E, name, bsonString(s)); }
  Doc& codeScope(std::string_view name, std::string_view c, const Doc& scope) {
    std::string body = bsonString(c) + scope.bytes();
    // The total length counts its own four bytes as well, hence the + 4.
    return elem(0x0F, name, le(body.size() + 4, 4) + body);
  }
  Doc& i32(std::string_view name, std::int32_t v) {
    return elem(0x10, name, le(std::uint32_t(v), 4));
  }
  Doc& ts(std::string_view name, std::uint64_t v) { return elem(0x11, name, le(v, 8)); }
  Doc& i64(std::string_view name, std::int64_t v) {
    return elem(0x12, name, le(std::uint64_t(v), 8));
  }
  Doc& dec128(std::string_view name, std::uint64_t lo, std::uint64_t hi) {
    return elem(0x13, name, le(lo, 8) + le(hi, 8));
  }
  Doc& minKey(std::string_view name) { return elem(0xFF, name, ""); }
  Doc& maxKey(std::string_view name) { return elem(0x7F, name, ""); }
  // Any element kind with hand-written value bytes.
  Doc& elem(std::uint8_t kind, std::string_view name, std::string_view value) {
    // An element is its kind, its name closed by a 0, then the value bytes. A 0 inside the name
    // would end it early and shift the rest into the value.
    body_.push_back(char(kind));
    body_.append(name);
    body_.push_back('\0');
    body_.append(value);
    return *this;
  }

  // The encoded document: int32 length, elements, terminating 0.
  std::string bytes() const { return le(body_.size() + 5, 4) + body_ + '\0'; }

  // Writes the low n bytes of v, lowest first, and drops the rest: le(5, 4) is 05 00 00 00. n must
  // not exceed 8, since a shift by 64 bits is undefined.
  static std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
  }
  static std::string bsonString(std::string_view v) {
    // The length includes the closing 0, so "dup" is written with length 4.
    return le(v.size() + 1, 4) + std::string(v) + '\0';
  }

 private:
  // Holds the elements without length or final 0; bytes() adds those 5 bytes on each call, so a
  // Doc can be encoded and then extended. An empty one encodes as 05 00 00 00 00.
  std::string body_;
};

// An array: elements named "0", "1", ... in order.
class Arr {
 public:
  template <typename F>
  Arr& add(F&& f) {
    // The callback must append exactly one element under the name it is given, or the numbering no
    // longer matches the positions.
    f(d_, std::to_string(n_++));
    return *this;
  }
  Arr& str(std::string_view v) {
    return add([&](Doc& d, const std::string& k) { d.str(k, v); });
  }
  Arr& i32(std::int32_t v) {
    return add([&](Doc& d, const std::string& k) { d.i32(k, v); });
  }
  Arr& i64(std::int64_t v) {
    return add([&](Doc& d, const std::string& k) { d.i64(k, v); });
  }
  Arr& doc(const Doc& v) {
    return add([&](Doc& d, const std::string& k) { d.doc(k, v); });
  }
  Arr& arr(const Arr& v) {
    return add([&](Doc& d, const std::string& k) { d.arr(k, v); });
  }
  // Lets an Arr be passed where Doc::arr expects the items. The reference is valid only while the
  // Arr lives, which is enough there because the bytes are copied at once.
  operator const Doc&() const { return d_; }
  std::string bytes() const { return d_.bytes(); }

 private:
  Doc d_;
  int n_ = 0;
};

}  // namespace qv::bson::testing
