#include "mongo/digest_cache.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "bson/little_endian.h"
#include "bson/reader.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"

namespace qv::mongo {

namespace {

// The index of T among the kinds of bson::Value.
template <typename T, typename... Ts>
constexpr std::size_t indexIn(const std::variant<Ts...>*) {
  constexpr bool match[] = {std::is_same_v<T, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (match[i]) return i;
  return sizeof...(Ts);
}
template <typename T>
constexpr std::size_t index() {
  return indexIn<T>(static_cast<const bson::ValueVariant*>(nullptr));
}

// Writes shapes into a fixed buffer, giving up once it is full: every write is a store and
// a bounds check, with no allocation.
class ShapeWriter {
 public:
  explicit ShapeWriter(std::span<char> out, IgnoredBytes ignored = {})
      : out_(out), ignored_(ignored) {}

  std::size_t size() const { return pos_; }

  // What every shape starts with: the mode and the settings the digest depends on.
  bool header(bool find, DigestLevels levels) {
    return put(find ? 'f' : 'c') && put(static_cast<char>(levels.Sort)) &&
           put(static_cast<char>(levels.Strip)) && putSize(MaxDigestLength());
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

  // The same shape written from the bytes of the documents the elements come from (each
  // element of each document in turn, as BuildWhole lists them). The bytes are checked
  // on the way, as bson::Check checks them: a document it refuses gives no shape, as it
  // gives no elements. The first top-level element named `noted` is kept in `found` on
  // the way.
  bool rawTop(std::span<const std::span<const std::uint8_t>> runs, std::string_view noted,
              std::optional<bson::Raw>& found) {
    const auto at = sizeSlot();
    if (!at) return false;
    std::size_t count = 0;
    for (std::span<const std::uint8_t> run : runs) {
      while (run.size() >= 5) {
        const bool ok = forChecked(run.data(), run.size(), [&](const checkedElement& e) {
          if (!found && e.name == noted) found = bson::Raw{e.kind, e.bytes()};
          const bool deep = count++ == 0;
          return putBytes(e.name) && rawTopValue(e, deep);
        });
        if (!ok) return false;
        run = run.subspan(bson::Le32(run.data()));
      }
    }
    return fillSize(*at, count);
  }

 private:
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

  // A size counted while what follows it is written: one byte is kept for it, and a size
  // that needs more moves what follows.
  std::optional<std::size_t> sizeSlot() {
    if (!put(0)) return std::nullopt;
    return pos_ - 1;
  }
  bool fillSize(std::size_t at, std::uint64_t n) {
    if (n < 0x80) {
      out_[at] = static_cast<char>(n);
      return true;
    }
    std::size_t bytes = 1;
    for (std::uint64_t rest = n; rest >= 0x80; rest >>= 7) ++bytes;
    if (out_.size() - pos_ < bytes - 1) return false;
    std::memmove(out_.data() + at + bytes, out_.data() + at + 1, pos_ - at - 1);
    pos_ += bytes - 1;
    for (std::size_t i = 0; i + 1 < bytes; ++i, n >>= 7)
      out_[at + i] = static_cast<char>((n & 0x7F) | 0x80);
    out_[at + bytes - 1] = static_cast<char>(n);
    return true;
  }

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

  // An element of a document being walked, its extent checked against the document.
  struct checkedElement {
    std::uint8_t kind;
    std::string_view name;
    const std::uint8_t* value;
    std::size_t size;
    std::string_view bytes() const { return {reinterpret_cast<const char*>(value), size}; }
  };

  // Calls each(element) for every element of the document at `doc`, which may take up to
  // `room` bytes; false as soon as each() is, or at a kind left to the built list (regular
  // expressions, database pointers, code with scope: rare, and with no part of them in a
  // shape). The document is checked on the way with the rules of bson::Check, so that a
  // shape is written from exactly the documents the build accepts, in one pass over their
  // bytes. The values of nested documents and lists are checked when their own elements
  // are walked, which every shape does: it has every element at every depth.
  template <typename Each>
  bool forChecked(const std::uint8_t* doc, std::size_t room, Each&& each) {
    if (depth_ >= bson::kMaxDepth || room < 5) return false;
    const auto length = static_cast<std::int32_t>(bson::Le32(doc));
    if (length < 5 || static_cast<std::size_t>(length) > room) return false;
    // `end` is the document's final 0: no element reaches it, so the next kind byte can
    // always be read.
    const std::uint8_t* const end = doc + length - 1;
    if (*end != 0) return false;
    ++depth_;
    const std::uint8_t* p = doc + 4;
    while (*p != 0) {
      const std::uint8_t kind = *p++;
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(p, 0, end - p));
      if (nul == nullptr) return false;
      const std::string_view name(reinterpret_cast<const char*>(p), nul - p);
      p = nul + 1;
      const auto left = static_cast<std::size_t>(end - p);
      const std::size_t size = checkedSize(kind, p, left);
      if (size > left || !each(checkedElement{kind, name, p, size})) return false;
      p += size;
    }
    --depth_;
    return p == end;
  }

  // The extent of a value of `kind` at `p`, checked as bson::Check checks it; more than
  // `left` for a value that does not fit or is refused, and for the rare kinds.
  static std::size_t checkedSize(std::uint8_t kind, const std::uint8_t* p, std::size_t left) {
    constexpr std::size_t kRefused = ~std::size_t{0};
    switch (kind) {
      case 0x06:
      case 0x0A:
      case 0x7F:
      case 0xFF:
        return 0;
      case 0x08:
        return left >= 1 && p[0] <= 1 ? 1 : kRefused;
      case 0x10:
        return 4;
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12:
        return 8;
      case 0x07:
        return 12;
      case 0x13:
        return 16;
      case 0x02:
      case 0x0D:
      case 0x0E: {  // length with the terminator, then the text and its terminator
        if (left < 4) return kRefused;
        const auto n = static_cast<std::int32_t>(bson::Le32(p));
        if (n < 1 || static_cast<std::size_t>(n) > left - 4 || p[4 + n - 1] != 0) return kRefused;
        return 4 + static_cast<std::size_t>(n);
      }
      case 0x03:
      case 0x04:  // checked through when its elements are walked
        return left < 4 ? kRefused : static_cast<std::size_t>(bson::Le32(p));
      case 0x05: {
        if (left < 5) return kRefused;
        const auto n = static_cast<std::int32_t>(bson::Le32(p));
        if (n < 0 || static_cast<std::size_t>(n) > left - 5) return kRefused;
        // The old binary subtype repeats the length inside the data.
        if (p[4] == 2 && n > 4 && static_cast<std::int32_t>(bson::Le32(p + 5)) != n - 4)
          return kRefused;
        return 5 + static_cast<std::size_t>(n);
      }
      default:
        return kRefused;
    }
  }

  // top() for one element, from its bytes.
  bool rawTopValue(const checkedElement& e, bool deep) {
    if (e.kind == 0x03)
      return put(static_cast<char>(builtIndex(e))) &&
             rawDocument(e, deep || isDollarComment(e.name), deep);
    if (e.kind == 0x04) return put(static_cast<char>(builtIndex(e))) && rawItems(e, true, deep);
    return rawValue(e, true, deep);
  }

  // value() from the bytes of a value: the kind of value the reader builds from them, and
  // the same parts.
  bool rawValue(const checkedElement& v, bool bytes, bool deep) {
    if (!put(static_cast<char>(builtIndex(v)))) return false;
    if (v.kind == 0x03) return rawDocument(v, deep, deep);
    if (v.kind == 0x04) return rawItems(v, deep, deep);
    if (!bytes) {
      ignore(v);
      return true;
    }
    const auto* data = reinterpret_cast<const char*>(v.value);
    switch (v.kind) {
      case 0x02:  // length with the terminator, then the text and its terminator
        return putBytes(std::string_view(data + 4, v.size - 5));
      case 0x05: {
        std::string_view payload(data + 5, v.size - 5);
        const std::uint8_t subtype = v.value[4];
        // The old binary subtype repeats the length inside the data; the reader drops it.
        if (subtype == 2 && payload.size() > 4) payload.remove_prefix(4);
        if (subtype == 0 || subtype == 2) return putBytes(payload);
        return put(static_cast<char>(subtype)) && putBytes(payload);
      }
      case 0x12:
        return putSize(bson::Le64(v.value));
      default:
        ignore(v);
        return true;
    }
  }

  // Marks the bytes of the scalar `v` that any value passes the checks in; only values
  // the shape does not hold come here.
  void ignore(const checkedElement& v) {
    if (ignored_.mask.empty()) return;
    std::size_t from = 0;
    std::size_t to = v.size;
    switch (v.kind) {
      case 0x02:
      case 0x0D:
      case 0x0E:  // the text, not its length or terminator
        from = 4;
        to = v.size - 1;
        break;
      case 0x05:                      // the data, not its length or subtype
        if (v.value[4] == 2) return;  // the old subtype repeats its length inside the data
        from = 5;
        break;
      case 0x08:  // a boolean must stay 0 or 1
        return;
      default:  // the other kinds are of fixed size, any bytes, or have none
        break;
    }
    std::memset(ignored_.mask.data() + (v.value - ignored_.base) + from, 0xFF, to - from);
  }

  // document() and the items of a list, from the bytes of the document that holds them.
  bool rawDocument(const checkedElement& doc, bool bytes, bool deep) {
    return rawElements(
        doc, [&](const checkedElement& e) { return putBytes(e.name) && rawValue(e, bytes, deep); });
  }
  bool rawItems(const checkedElement& doc, bool bytes, bool deep) {
    return rawElements(doc, [&](const checkedElement& e) { return rawValue(e, bytes, deep); });
  }
  template <typename Each>
  bool rawElements(const checkedElement& doc, Each&& each) {
    const auto at = sizeSlot();
    if (!at) return false;
    std::size_t count = 0;
    const bool ok = forChecked(doc.value, doc.size, [&](const checkedElement& e) {
      ++count;
      return each(e);
    });
    return ok && fillSize(*at, count);
  }

  // The index in bson::Value of what the reader builds from a value of this kind (nested
  // documents as ordered documents), for the kinds forChecked lets through.
  static std::size_t builtIndex(const checkedElement& v) {
    switch (v.kind) {
      case 0x01:
        return index<double>();
      case 0x02:
        return index<std::string>();
      case 0x03:
        return index<bson::D>();
      case 0x04:
        return index<bson::Array>();
      case 0x05: {
        const std::uint8_t subtype = v.value[4];
        return subtype == 0 || subtype == 2 ? index<bson::Bytes>() : index<bson::Binary>();
      }
      case 0x06:
        return index<bson::Undefined>();
      case 0x07:
        return index<bson::ObjectId>();
      case 0x08:
        return index<bool>();
      case 0x09:
        return index<bson::DateTime>();
      case 0x0A:
        return index<bson::Null>();
      case 0x0D:
        return index<bson::JavaScript>();
      case 0x0E:
        return index<bson::Symbol>();
      case 0x10:
        return index<std::int32_t>();
      case 0x11:
        return index<bson::MongoTimestamp>();
      case 0x12:
        return index<std::int64_t>();
      case 0x13:
        return index<bson::Decimal128>();
      default:
        return index<bson::OrderKey>();  // 0x7F, 0xFF
    }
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
  IgnoredBytes ignored_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // documents entered, as bson::Check counts them
  std::string scratch_;
};

}  // namespace

std::size_t WriteDigestShape(std::span<char> out, const bson::D& elems, bool find,
                             DigestLevels levels) {
  ShapeWriter w(out);
  return w.header(find, levels) && w.top(elems) ? w.size() : 0;
}

std::size_t WriteRawDigestShape(std::span<char> out,
                                std::span<const std::span<const std::uint8_t>> runs, bool find,
                                DigestLevels levels, std::string_view noted,
                                std::optional<bson::Raw>& found, IgnoredBytes ignored) {
  ShapeWriter w(out, ignored);
  found.reset();
  return w.header(find, levels) && w.rawTop(runs, noted, found) ? w.size() : 0;
}

const QueryDigest* DigestCache::Known(std::span<const std::span<const std::uint8_t>> runs,
                                      bool find, std::string_view noted,
                                      std::optional<bson::Raw>& found, IgnoredBytes ignored) {
  const std::size_t size =
      WriteRawDigestShape(shape_, runs, find, GetLevels(), noted, found, ignored);
  const QueryDigest* hit =
      size == 0 ? nullptr : digests_.Find(std::string_view(shape_.data(), size));
  lastFound_ = hit != nullptr;
  return hit;
}

void DigestCache::Digest(const bson::D& elems, bool find, QueryDigest& out) {
  // The levels can change at any time (the digest-rate limit): the shape and the digest
  // use the same reading.
  const DigestLevels levels = GetLevels();
  const std::size_t size = elems.empty() ? 0 : WriteDigestShape(shape_, elems, find, levels);
  lastFound_ = false;
  if (size == 0) {
    out = getQueryFromDoc(&elems, find, std::move(out.Query), levels);
    return;
  }
  const std::string_view shape(shape_.data(), size);
  if (const QueryDigest* hit = digests_.Find(shape)) {
    out = *hit;  // copied into the storage `out` already has
    lastFound_ = true;
    return;
  }
  out = getQueryFromDoc(&elems, find, std::move(out.Query), levels);
  if (!out.Method.empty() && out.Query.size() <= kMaxKeptDigest) {
    if (QueryDigest* slot = digests_.Put(shape)) *slot = out;
  }
}

}  // namespace qv::mongo
