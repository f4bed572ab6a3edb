#include "mongo/digest_cache.h"

#include <cstdint>
#include <variant>

#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"

namespace qv::mongo {

namespace {

void putSize(std::string& out, std::uint64_t n) {
  // LEB128: sizes are small, and no two size sequences share their bytes.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void putBytes(std::string& out, std::string_view bytes) {
  putSize(out, bytes.size());
  out.append(bytes);
}

// Writes shapes, giving up once the text passes the limit.
class ShapeWriter {
 public:
  ShapeWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  bool top(const bson::D& elems) {
    putSize(out_, elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
      const bson::DocElem& e = elems[i];
      putBytes(out_, e.Name);
      // The first element is the command (or a "$query" wrapper whose inner first element
      // is): its collection string can sit at any depth of it.
      const bool deep = i == 0;
      const auto* doc = std::get_if<bson::D>(&e.Value);
      if (doc != nullptr) {
        out_.push_back(static_cast<char>(e.Value.index()));
        if (!document(*doc, deep || isDollarComment(e.Name), deep)) return false;
      } else if (const auto* list = std::get_if<bson::Array>(&e.Value)) {
        out_.push_back(static_cast<char>(e.Value.index()));
        putSize(out_, list->size());
        for (const bson::Value& item : *list) {
          if (!value(item, true, deep)) return false;
        }
      } else if (!value(e.Value, true, deep)) {
        return false;
      }
      if (out_.size() > limit_) return false;
    }
    return true;
  }

 private:
  // `bytes`: the value bytes of scalars the digester reads are part of the shape here.
  bool value(const bson::Value& v, bool bytes, bool deep) {
    out_.push_back(static_cast<char>(v.index()));
    if (const auto* doc = std::get_if<bson::D>(&v)) return document(*doc, deep, deep);
    if (const auto* list = std::get_if<bson::Array>(&v)) {
      putSize(out_, list->size());
      for (const bson::Value& item : *list) {
        if (!value(item, deep, deep)) return false;
      }
      return out_.size() <= limit_;
    }
    if (!bytes) return true;
    if (const auto* s = std::get_if<std::string>(&v)) {
      putBytes(out_, *s);
    } else if (const auto* b = std::get_if<bson::Bytes>(&v)) {
      putBytes(out_, b->Data);
    } else if (const auto* b = std::get_if<bson::Binary>(&v)) {
      out_.push_back(static_cast<char>(b->Kind));
      putBytes(out_, b->Data);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      putSize(out_, static_cast<std::uint64_t>(*n));
    }
    return out_.size() <= limit_;
  }

  bool document(const bson::D& doc, bool bytes, bool deep) {
    putSize(out_, doc.size());
    for (const bson::DocElem& e : doc) {
      putBytes(out_, e.Name);
      if (!value(e.Value, bytes, deep)) return false;
    }
    return out_.size() <= limit_;
  }

  // The digester takes tags from the strings of a document named so (as a name digest).
  // Only a '$' in the name gives one in its digest.
  bool isDollarComment(std::string_view name) {
    if (name.find('$') == std::string_view::npos) return false;
    scratch_.clear();
    AppendDigestString(scratch_, TrimSpace(name));
    return scratch_ == "$comment";
  }

  std::string& out_;
  std::size_t limit_;
  std::string scratch_;
};

}  // namespace

bool AppendDigestShape(std::string& out, const bson::D& elems, bool find, DigestLevels levels,
                       std::size_t limit) {
  out.push_back(find ? 'f' : 'c');
  out.push_back(static_cast<char>(levels.Sort));
  out.push_back(static_cast<char>(levels.Strip));
  putSize(out, MaxDigestLength());
  return ShapeWriter(out, limit).top(elems);
}

QueryDigest DigestCache::Digest(const bson::D& elems, bool find, std::string storage) {
  // The levels can change at any time (the digest-rate limit): the shape and the digest
  // use the same reading.
  const DigestLevels levels = GetLevels();
  shape_.clear();
  if (elems.empty() || !AppendDigestShape(shape_, elems, find, levels, digests_.kMaxKey))
    return getQueryFromDoc(&elems, find, std::move(storage), levels);
  if (const QueryDigest* hit = digests_.Find(shape_)) {
    QueryDigest q;
    static_cast<DigestResult&>(q) = *hit;
    q.Query = std::move(storage);
    q.Query.assign(hit->Query);
    return q;
  }
  QueryDigest q = getQueryFromDoc(&elems, find, std::move(storage), levels);
  if (!q.Method.empty() && q.Query.size() <= kMaxKeptDigest) {
    if (QueryDigest* slot = digests_.Put(shape_)) *slot = q;
  }
  return q;
}

}  // namespace qv::mongo
