#include "mongo/digest_cache.h"

#include <cstdint>
#include <cstring>
#include <variant>

#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"

namespace qv::mongo {

namespace {

// Writes shapes into a fixed buffer, giving up once it is full: every write is a store and
// a bounds check, with no allocation.
class ShapeWriter {
 public:
  explicit ShapeWriter(std::span<char> out) : out_(out) {}

  std::size_t size() const { return pos_; }

  bool put(char c) {
    if (pos_ == out_.size()) return false;
    out_[pos_++] = c;
    return true;
  }

  // LEB128: one byte for the usual small sizes, and self-delimiting. Every part of a shape
  // is (a kind decides what follows it, a size how many bytes or elements), so two
  // different requests cannot write the same shape.
  bool putSize(std::uint64_t n) {
    while (n >= 0x80) {
      if (!put(static_cast<char>((n & 0x7F) | 0x80))) return false;
      n >>= 7;
    }
    return put(static_cast<char>(n));
  }

  bool putBytes(std::string_view bytes) {
    if (!putSize(bytes.size()) || out_.size() - pos_ < bytes.size()) return false;
    std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
  }

  bool top(const bson::D& elems) {
    if (!putSize(elems.size())) return false;
    for (std::size_t i = 0; i < elems.size(); ++i) {
      const bson::DocElem& e = elems[i];
      if (!putBytes(e.Name)) return false;
      // The first element is the command (or a "$query" wrapper whose inner first element
      // is): its collection string can sit at any depth of it.
      const bool deep = i == 0;
      if (const auto* doc = std::get_if<bson::D>(&e.Value)) {
        if (!put(static_cast<char>(e.Value.index())) ||
            !document(*doc, deep || isDollarComment(e.Name), deep))
          return false;
      } else if (const auto* list = std::get_if<bson::Array>(&e.Value)) {
        if (!put(static_cast<char>(e.Value.index())) || !putSize(list->size())) return false;
        for (const bson::Value& item : *list) {
          if (!value(item, true, deep)) return false;
        }
      } else if (!value(e.Value, true, deep)) {
        return false;
      }
    }
    return true;
  }

 private:
  // `bytes`: the value bytes of scalars the digester reads are part of the shape here.
  bool value(const bson::Value& v, bool bytes, bool deep) {
    if (!put(static_cast<char>(v.index()))) return false;
    if (const auto* doc = std::get_if<bson::D>(&v)) return document(*doc, deep, deep);
    if (const auto* list = std::get_if<bson::Array>(&v)) {
      if (!putSize(list->size())) return false;
      for (const bson::Value& item : *list) {
        if (!value(item, deep, deep)) return false;
      }
      return true;
    }
    if (!bytes) return true;
    if (const auto* s = std::get_if<std::string>(&v)) return putBytes(*s);
    if (const auto* b = std::get_if<bson::Bytes>(&v)) return putBytes(b->Data);
    if (const auto* b = std::get_if<bson::Binary>(&v))
      return put(static_cast<char>(b->Kind)) && putBytes(b->Data);
    if (const auto* n = std::get_if<std::int64_t>(&v))
      return putSize(static_cast<std::uint64_t>(*n));
    return true;
  }

  bool document(const bson::D& doc, bool bytes, bool deep) {
    if (!putSize(doc.size())) return false;
    for (const bson::DocElem& e : doc) {
      if (!putBytes(e.Name) || !value(e.Value, bytes, deep)) return false;
    }
    return true;
  }

  // The digester takes tags from the strings of a document named so (as a name digest).
  // A name digest gives one byte per byte of the trimmed name until the first that is
  // neither a letter nor a separator, so only a trimmed name of eight bytes can give it.
  bool isDollarComment(std::string_view name) {
    if (name.size() < 8) return false;  // trimming only shortens it
    name = TrimSpace(name);
    if (name.size() != 8) return false;
    scratch_.clear();
    AppendDigestString(scratch_, name);
    return scratch_ == "$comment";
  }

  std::span<char> out_;
  std::size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

std::size_t WriteDigestShape(std::span<char> out, const bson::D& elems, bool find,
                             DigestLevels levels) {
  ShapeWriter w(out);
  const bool whole = w.put(find ? 'f' : 'c') && w.put(static_cast<char>(levels.Sort)) &&
                     w.put(static_cast<char>(levels.Strip)) && w.putSize(MaxDigestLength()) &&
                     w.top(elems);
  return whole ? w.size() : 0;
}

void DigestCache::Digest(const bson::D& elems, bool find, QueryDigest& out) {
  // The levels can change at any time (the digest-rate limit): the shape and the digest
  // use the same reading.
  const DigestLevels levels = GetLevels();
  const std::size_t size = elems.empty() ? 0 : WriteDigestShape(shape_, elems, find, levels);
  if (size == 0) {
    out = getQueryFromDoc(&elems, find, std::move(out.Query), levels);
    return;
  }
  const std::string_view shape(shape_.data(), size);
  if (const QueryDigest* hit = digests_.Find(shape)) {
    out = *hit;  // copied into the storage `out` already has
    return;
  }
  out = getQueryFromDoc(&elems, find, std::move(out.Query), levels);
  if (!out.Method.empty() && out.Query.size() <= kMaxKeptDigest) {
    if (QueryDigest* slot = digests_.Put(shape)) *slot = out;
  }
}

}  // namespace qv::mongo
