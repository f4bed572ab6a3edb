#include "bson/reader.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "bson/little_endian.h"

namespace qv::bson {

namespace {

// Reads BSON from one contiguous buffer. `limit_` is the exclusive end of what the
// element being read may use: the buffer end at the top, the terminator of the enclosing
// document inside it. Every read checks against it first, so no read leaves the
// document it belongs to.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n, int depth = 0) : p_(p), limit_(n), depth_(depth) {}

  std::size_t pos() const { return pos_; }
  std::string takeError() { return std::move(err_); }

  // Reads the document at the current position; onElem(kind, name) reads each value.
  template <typename OnElem>
  bool readDoc(OnElem&& onElem) {
    if (depth_ >= kMaxDepth) return fail(std::string(kErrTooDeep));
    if (!need(4)) return corrupt();
    const std::int32_t len = static_cast<std::int32_t>(Le32(p_ + pos_));
    if (len < 5 || static_cast<std::size_t>(len) > limit_ - pos_) return corrupt();
    const std::size_t docEnd = pos_ + static_cast<std::size_t>(len);
    if (p_[docEnd - 1] != 0) return corrupt();
    const std::size_t outerLimit = limit_;
    limit_ = docEnd - 1;
    pos_ += 4;
    ++depth_;
    // p_[limit_] is the document's final 0 and pos_ never passes limit_, so the kind
    // byte can always be read.
    for (;;) {
      const std::uint8_t kind = p_[pos_];
      if (kind == 0) break;
      ++pos_;
      const std::size_t nameEnd = findNul();
      if (nameEnd == kNone) return corrupt();
      const std::string_view name(reinterpret_cast<const char*>(p_ + pos_), nameEnd - pos_);
      pos_ = nameEnd + 1;
      if (!onElem(kind, name)) return false;
    }
    if (pos_ != limit_) return corrupt();
    --depth_;
    limit_ = outerLimit;
    pos_ = docEnd;
    return true;
  }

  // Ordered documents and arrays are refilled: the elements already in `out` are
  // overwritten in place, so a list decoded again from a message of the same shape
  // reuses the names, strings and nested lists it holds instead of allocating them anew.
  bool readOrdered(D& out) {
    if (budget_ != nullptr) return readOrderedBounded(out);
    reserveOnce(out);
    Refill fill(out);
    const bool ok = readDoc([&](std::uint8_t kind, std::string_view name) {
      DocElem& e = fill.next();
      e.Name.assign(name);
      return readValue(kind, e.Value, false);
    });
    fill.finish();
    return ok;
  }

  bool readMap(M& out) {
    Omitted cut;
    const bool ok = readDoc([&](std::uint8_t kind, std::string_view name) {
      if (budget_ != nullptr && !keep(out.size(), cut)) return checkValue(kind, cut.Unrenderable);
      Value& slot = out[std::string(name)];
      slot = Null{};
      return readValue(kind, slot, true);
    });
    if (ok && budget_ != nullptr) budget_->Omitted += cut.Count;
    return ok;
  }

  bool readArray(Array& out, bool mapMode) {
    Omitted cut;
    reserveOnce(out);
    Refill fill(out);
    const bool ok = readDoc([&](std::uint8_t kind, std::string_view) {
      if (budget_ != nullptr && !keep(fill.size(), cut)) return checkValue(kind, cut.Unrenderable);
      return readValue(kind, fill.next(), mapMode);
    });
    return closeFill(ok, fill, cut, Value(cut));
  }

  // readOrdered at the top of a document, into `out` from index `count` on: the elements
  // there are written over, and `count` ends past the last one read.
  bool readInto(D& out, std::size_t& count) {
    Refill fill(out, count);
    const bool ok = readDoc([&](std::uint8_t kind, std::string_view name) {
      DocElem& e = fill.next();
      e.Name.assign(name);
      return readValue(kind, e.Value, false);
    });
    count = fill.size();
    return ok;
  }

  // Reads the document at the current position, building nothing.
  bool checkDoc() {
    bool ignored = false;
    return readDoc([&](std::uint8_t kind, std::string_view) { return checkValue(kind, ignored); });
  }

  void setBudget(Budget* b) { budget_ = b; }

  // readRaw handing each element to `visit` instead of a list; a false from `visit`
  // ends the walk early (the document's end is still known from its length).
  bool walkRaw(ElementVisitor visit, void* ctx) {
    bool stopped = false;
    std::size_t docEnd = 0;
    if (need(4))
      docEnd = pos_ + static_cast<std::size_t>(static_cast<std::int32_t>(Le32(p_ + pos_)));
    const bool ok = readDoc([&](std::uint8_t kind, std::string_view name) {
      const std::size_t start = pos_;
      if (!skipValue(kind)) return false;
      const RawDocElem e{name, Raw{kind, std::string_view(reinterpret_cast<const char*>(p_ + start),
                                                          pos_ - start)}};
      if (!visit(ctx, e)) {
        stopped = true;
        return false;
      }
      return true;
    });
    if (stopped) {
      pos_ = docEnd;
      return true;
    }
    return ok;
  }

  bool readRaw(RawD& out) {
    out.reserve(countElements());
    return walkRaw(
        [](void* ctx, const RawDocElem& e) {
          static_cast<RawD*>(ctx)->push_back(e);
          return true;
        },
        &out);
  }

  // The kinds requests and replies are made of are read here; the others in
  // readRareValue, kept out of line so that this function, entered for every value, stays
  // small and cheap to enter.
  bool readValue(std::uint8_t kind, Value& out, bool mapMode) {
    switch (kind) {
      case 0x01: {
        double d;
        if (!readDouble(d)) return false;
        out = d;
        return true;
      }
      case 0x02:
        return readString(reuse<std::string>(out));
      case 0x03:
        if (mapMode) return readMap(out.emplace<M>());
        return readOrdered(reuse<D>(out));
      case 0x04:
        return readArray(reuse<Array>(out), mapMode);
      case 0x05:
        return readBinary(out);
      case 0x08: {
        if (!need(1)) return corrupt();
        const std::uint8_t b = p_[pos_++];
        if (b > 1) return badBoolean(b);
        out = (b == 1);
        return true;
      }
      case 0x10: {
        if (!need(4)) return corrupt();
        out = static_cast<std::int32_t>(Le32(p_ + pos_));
        pos_ += 4;
        return true;
      }
      case 0x12: {
        if (!need(8)) return corrupt();
        out = static_cast<std::int64_t>(Le64(p_ + pos_));
        pos_ += 8;
        return true;
      }
      default:
        return readRareValue(kind, out);
    }
  }

  [[gnu::noinline]] bool badBoolean(std::uint8_t b) {
    return fail(fmt::format("encoded boolean must be 1 or 0, found {}", b));
  }

  [[gnu::noinline]] bool readRareValue(std::uint8_t kind, Value& out) {
    switch (kind) {
      case 0x06:
        out = Undefined{};
        return true;
      case 0x07:
        return readObjectId(out.emplace<ObjectId>());
      case 0x09: {
        if (!need(8)) return corrupt();
        out = DateTime{static_cast<std::int64_t>(Le64(p_ + pos_))};
        pos_ += 8;
        return true;
      }
      case 0x0A:
        out = Null{};
        return true;
      case 0x0B: {
        auto& re = out.emplace<RegEx>();
        return readCString(re.Pattern) && readCString(re.Options);
      }
      case 0x0C: {
        auto& ptr = out.emplace<DBPointer>();
        return readString(ptr.Namespace) && readObjectId(ptr.Id);
      }
      case 0x0D:
        return readString(out.emplace<JavaScript>().Code);
      case 0x0E:
        return readString(out.emplace<Symbol>().Text);
      case 0x0F:
        return readCodeWithScope(out.emplace<JavaScript>());
      case 0x11: {
        if (!need(8)) return corrupt();
        out = MongoTimestamp{Le64(p_ + pos_)};
        pos_ += 8;
        return true;
      }
      case 0x13: {
        if (!need(16)) return corrupt();
        out = Decimal128{Le64(p_ + pos_), Le64(p_ + pos_ + 8)};
        pos_ += 16;
        return true;
      }
      case 0xFF:
        out = OrderKey::Min;
        return true;
      case 0x7F:
        out = OrderKey::Max;
        return true;
      default:
        return unknownKind(kind);
    }
  }

  // readValue without building: the same checks in the same order, so the same first
  // error. Sets `nonFinite` when a double inside is not finite.
  bool checkValue(std::uint8_t kind, bool& nonFinite) {
    switch (kind) {
      case 0x01: {
        double d;
        if (!readDouble(d)) return false;
        if (!std::isfinite(d)) nonFinite = true;
        return true;
      }
      case 0x02:
      case 0x0D:
      case 0x0E:
        return checkString();
      case 0x03:
      case 0x04:
        return readDoc([&](std::uint8_t k, std::string_view) { return checkValue(k, nonFinite); });
      case 0x05:
        return checkBinary();
      case 0x06:
      case 0x0A:
      case 0xFF:
      case 0x7F:
        return true;
      case 0x07:
      case 0x0C:
        if (kind == 0x0C && !checkString()) return false;
        if (!need(12)) return corrupt();
        pos_ += 12;
        return true;
      case 0x08: {
        if (!need(1)) return corrupt();
        const std::uint8_t b = p_[pos_++];
        if (b > 1) return fail(fmt::format("encoded boolean must be 1 or 0, found {}", b));
        return true;
      }
      case 0x09:
      case 0x11:
      case 0x12:
        return skipFixed(8);
      case 0x10:
        return skipFixed(4);
      case 0x13:
        return skipFixed(16);
      case 0x0B: {
        for (int i = 0; i < 2; ++i) {
          const std::size_t end = findNul();
          if (end == kNone) return corrupt();
          pos_ = end + 1;
        }
        return true;
      }
      case 0x0F: {
        if (!need(4)) return corrupt();
        const std::int64_t total = static_cast<std::int32_t>(Le32(p_ + pos_));
        const std::size_t start = pos_;
        pos_ += 4;
        if (!checkString()) return false;
        if (!readDoc([&](std::uint8_t k, std::string_view) { return checkValue(k, nonFinite); }))
          return false;
        if (static_cast<std::int64_t>(pos_ - start) != total) return corrupt();
        return true;
      }
      default:
        return unknownKind(kind);
    }
  }

 private:
  // Bounded decode of an ordered document: elements past the budget are checked only,
  // and an Omitted element closes the document when some were.
  bool readOrderedBounded(D& out) {
    Omitted cut;
    reserveOnce(out);
    Refill fill(out);
    const bool ok = readDoc([&](std::uint8_t kind, std::string_view name) {
      if (!keep(fill.size(), cut)) return checkValue(kind, cut.Unrenderable);
      DocElem& e = fill.next();
      e.Name.assign(name);
      return readValue(kind, e.Value, false);
    });
    return closeFill(ok, fill, cut, DocElem{{}, Value(cut)});
  }

  // Writes a sequence from its start (or from element `from`) over what it already
  // holds; finish() drops what was not written.
  template <typename Seq>
  class Refill {
   public:
    explicit Refill(Seq& seq, std::size_t from = 0) : seq_(seq), n_(from) {}
    typename Seq::value_type& next() {
      if (n_ < seq_.size()) return seq_[n_++];
      ++n_;
      return seq_.emplace_back();
    }
    std::size_t size() const { return n_; }
    void finish() { seq_.erase(seq_.begin() + static_cast<std::ptrdiff_t>(n_), seq_.end()); }

   private:
    Seq& seq_;
    std::size_t n_ = 0;
  };

  // Room for the elements of the document at the current position, made once: a list
  // refilled from a message of the same shape already has it, and counting walks the
  // document an extra time.
  template <typename Seq>
  void reserveOnce(Seq& out) {
    if (out.capacity() == 0) out.reserve(reserveFor(countElements()));
  }

  // The value's `T`, kept with its storage when it already holds one.
  template <typename T>
  static T& reuse(Value& v) {
    if (auto* held = std::get_if<T>(&v)) return *held;
    return v.emplace<T>();
  }

  // Whether the next element of a bounded container holding `kept` elements is built.
  // Once one is left out, every later one is too, so what was built is a prefix.
  bool keep(std::size_t kept, Omitted& cut) {
    if (cut.Count == 0 && kept < budget_->PerContainer && budget_->Take()) return true;
    ++cut.Count;
    return false;
  }

  // Ends a refilled bounded container: when elements were left out, their marker goes
  // last and they are counted; what the container held past the new end goes.
  template <typename Seq, typename Item>
  bool closeFill(bool ok, Refill<Seq>& fill, const Omitted& cut, Item&& marker) {
    if (ok && cut.Count != 0) {
      fill.next() = std::forward<Item>(marker);
      budget_->Omitted += cut.Count;
    }
    fill.finish();
    return ok;
  }

  std::size_t reserveFor(std::size_t n) const {
    if (budget_ == nullptr) return n;
    return std::min(n, budget_->PerContainer) + (n > budget_->PerContainer ? 1 : 0);
  }

  // Counts built string bytes against the budget; a bounded decode starts inside a
  // document (depth 1), so only what nested containers hold is counted.
  void spend(std::size_t n) {
    if (budget_ != nullptr && depth_ > 1) budget_->Spend(n);
  }

  bool readDouble(double& d) {
    if (!need(8)) return corrupt();
    const std::uint64_t bits = Le64(p_ + pos_);
    std::memcpy(&d, &bits, sizeof d);
    pos_ += 8;
    return true;
  }

  bool skipFixed(std::size_t n) {
    if (!need(n)) return corrupt();
    pos_ += n;
    return true;
  }

  bool checkString() {
    std::size_t len = 0;
    if (!stringLength(len)) return false;
    if (p_[pos_ + 4 + len - 1] != 0) return corrupt();
    pos_ += 4 + len;
    return true;
  }

  bool checkBinary() {
    if (!need(5)) return corrupt();
    const std::int32_t n = static_cast<std::int32_t>(Le32(p_ + pos_));
    if (n < 0 || !need(5 + static_cast<std::size_t>(n))) return corrupt();
    const std::uint8_t subtype = p_[pos_ + 4];
    const std::uint8_t* data = p_ + pos_ + 5;
    pos_ += 5 + static_cast<std::size_t>(n);
    if (subtype == 2 && n > 4 && static_cast<std::int32_t>(Le32(data)) != n - 4) return corrupt();
    return true;
  }

  // Number of elements of the document at the current position, found by skipping over
  // their values, so that the element list is allocated once. Stops quietly at the
  // first problem (the real read reports it) and leaves the reader as it was.
  std::size_t countElements() {
    const std::size_t savedPos = pos_;
    const std::size_t savedLimit = limit_;
    std::size_t n = 0;
    if (need(4)) {
      const std::int32_t len = static_cast<std::int32_t>(Le32(p_ + pos_));
      if (len >= 5 && static_cast<std::size_t>(len) <= limit_ - pos_) {
        limit_ = pos_ + static_cast<std::size_t>(len) - 1;
        pos_ += 4;
        while (pos_ < limit_ && p_[pos_] != 0) {
          const std::uint8_t kind = p_[pos_++];
          const std::size_t nameEnd = findNul();
          if (nameEnd == kNone) break;
          pos_ = nameEnd + 1;
          if (!skipValue(kind)) break;
          ++n;
        }
      }
    }
    pos_ = savedPos;
    limit_ = savedLimit;
    err_.clear();
    return n;
  }

  bool need(std::size_t n) const { return n <= limit_ - pos_; }
  bool fail(std::string e) {
    err_ = std::move(e);
    return false;
  }
  bool corrupt() { return fail(std::string(kErrCorrupted)); }
  bool unknownKind(std::uint8_t kind) {
    return fail(fmt::format("Unknown element kind (0x{:02X})", kind));
  }

  // Reads the int32 length of a string value and checks it; sets `len` to the length
  // counting the terminator.
  bool stringLength(std::size_t& len) {
    if (!need(4)) return corrupt();
    const std::int32_t n = static_cast<std::int32_t>(Le32(p_ + pos_));
    if (n < 1 || !need(4 + static_cast<std::size_t>(n))) return corrupt();
    len = static_cast<std::size_t>(n);
    return true;
  }

  bool readString(std::string& out) {
    std::size_t len = 0;
    if (!stringLength(len)) return false;
    const std::uint8_t* s = p_ + pos_ + 4;
    if (s[len - 1] != 0) return corrupt();
    out.assign(reinterpret_cast<const char*>(s), len - 1);
    spend(len);
    pos_ += 4 + len;
    return true;
  }

  // Position of the next 0 byte before limit_, or kNone.
  std::size_t findNul() const {
    if (pos_ >= limit_) return kNone;
    const void* nul = std::memchr(p_ + pos_, 0, limit_ - pos_);
    if (nul == nullptr) return kNone;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p_);
  }

  bool readCString(std::string& out) {
    const std::size_t end = findNul();
    if (end == kNone) return corrupt();
    out.assign(reinterpret_cast<const char*>(p_ + pos_), end - pos_);
    spend(end - pos_ + 1);
    pos_ = end + 1;
    return true;
  }

  bool readObjectId(ObjectId& out) {
    if (!need(12)) return corrupt();
    std::memcpy(out.Bytes.data(), p_ + pos_, 12);
    pos_ += 12;
    return true;
  }

  bool readBinary(Value& out) {
    if (!need(5)) return corrupt();
    const std::int32_t n = static_cast<std::int32_t>(Le32(p_ + pos_));
    if (n < 0 || !need(5 + static_cast<std::size_t>(n))) return corrupt();
    std::size_t len = static_cast<std::size_t>(n);
    const std::uint8_t subtype = p_[pos_ + 4];
    const std::uint8_t* data = p_ + pos_ + 5;
    pos_ += 5 + len;
    if (subtype == 2 && len > 4) {
      // The old binary subtype repeats the length inside the data.
      if (static_cast<std::int32_t>(Le32(data)) != n - 4) return corrupt();
      data += 4;
      len -= 4;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    spend(len + 1);
    if (subtype == 0 || subtype == 2) {
      reuse<Bytes>(out).Data.assign(bytes);
    } else {
      Binary& b = reuse<Binary>(out);
      b.Kind = subtype;
      b.Data.assign(bytes);
    }
    return true;
  }

  bool readCodeWithScope(JavaScript& out) {
    if (!need(4)) return corrupt();
    const std::int64_t total = static_cast<std::int32_t>(Le32(p_ + pos_));
    const std::size_t start = pos_;
    pos_ += 4;
    if (!readString(out.Code)) return false;
    const std::size_t scopeStart = pos_;
    const std::size_t omitted = budget_ != nullptr ? budget_->Omitted : 0;
    if (!readMap(out.Scope.emplace())) return false;
    out.ScopeOmitted = budget_ != nullptr ? budget_->Omitted - omitted : 0;
    out.ScopeUnrenderable = false;
    if (out.ScopeOmitted != 0) {
      // Whether the text of the whole scope would fail, as its full decode's would.
      Reader scope(p_ + scopeStart, pos_ - scopeStart, depth_);
      (void)scope.readDoc([&](std::uint8_t kind, std::string_view) {
        return scope.checkValue(kind, out.ScopeUnrenderable);
      });
    }
    if (static_cast<std::int64_t>(pos_ - start) != total) return corrupt();
    return true;
  }

  // Moves past one element value, checking only what is needed to find its end.
  bool skipValue(std::uint8_t kind) {
    std::size_t n = 0;
    switch (kind) {
      case 0x06:
      case 0x0A:
      case 0x7F:
      case 0xFF:
        n = 0;
        break;
      case 0x08:
        n = 1;
        break;
      case 0x10:
        n = 4;
        break;
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12:
        n = 8;
        break;
      case 0x07:
        n = 12;
        break;
      case 0x13:
        n = 16;
        break;
      case 0x02:
      case 0x0D:
      case 0x0E: {
        std::size_t len = 0;
        if (!stringLength(len)) return false;
        n = 4 + len;
        break;
      }
      case 0x0C: {
        std::size_t len = 0;
        if (!stringLength(len)) return false;
        n = 4 + len + 12;
        break;
      }
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x0F: {
        if (!need(4)) return corrupt();
        const std::int32_t v = static_cast<std::int32_t>(Le32(p_ + pos_));
        const std::int32_t minimum = kind == 0x05 ? 0 : (kind == 0x0F ? 4 : 5);
        if (v < minimum) return corrupt();
        n = static_cast<std::size_t>(v) + (kind == 0x05 ? 5 : 0);
        break;
      }
      case 0x0B: {
        std::string ignored;
        return readCString(ignored) && readCString(ignored);
      }
      default:
        return unknownKind(kind);
    }
    if (!need(n)) return corrupt();
    pos_ += n;
    return true;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  const std::uint8_t* p_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  int depth_;
  std::string err_;
  Budget* budget_ = nullptr;
};

template <typename Doc, typename ReadFn>
Result<std::size_t> decodeDocument(std::span<const std::uint8_t> bytes, Doc& out, ReadFn read) {
  out.clear();
  Reader r(bytes.data(), bytes.size());
  if (!(r.*read)(out)) {
    out.clear();
    return Err(r.takeError());
  }
  return r.pos();
}

}  // namespace

Result<std::size_t> Unmarshal(std::span<const std::uint8_t> bytes, D& out) {
  return decodeDocument(bytes, out, &Reader::readOrdered);
}

Result<std::size_t> Unmarshal(std::span<const std::uint8_t> bytes, M& out) {
  return decodeDocument(bytes, out, &Reader::readMap);
}

Result<std::size_t> Unmarshal(std::span<const std::uint8_t> bytes, RawD& out) {
  return decodeDocument(bytes, out, &Reader::readRaw);
}

Result<std::size_t> Check(std::span<const std::uint8_t> bytes) {
  Reader r(bytes.data(), bytes.size());
  if (!r.checkDoc()) return Err(r.takeError());
  return r.pos();
}

Result<std::size_t> UnmarshalInto(std::span<const std::uint8_t> bytes, D& out, std::size_t& count,
                                  Budget& budget) {
  Reader r(bytes.data(), bytes.size());
  r.setBudget(&budget);
  if (!r.readInto(out, count)) return Err(r.takeError());
  return r.pos();
}

Result<std::size_t> ForEachElement(std::span<const std::uint8_t> bytes, ElementVisitor visit,
                                   void* ctx) {
  Reader r(bytes.data(), bytes.size());
  if (!r.walkRaw(visit, ctx)) return Err(r.takeError());
  return r.pos();
}

Status Unmarshal(const Raw& raw, Value& out, Budget& budget, Nesting nesting) {
  Reader r(reinterpret_cast<const std::uint8_t*>(raw.Data.data()), raw.Data.size(), 1);
  r.setBudget(&budget);
  if (!r.readValue(raw.Kind, out, nesting == Nesting::Map)) {
    out = Null{};
    return Err(r.takeError());
  }
  return {};
}

bool HasNonFinite(const Raw& raw) {
  Reader r(reinterpret_cast<const std::uint8_t*>(raw.Data.data()), raw.Data.size(), 1);
  bool nonFinite = false;
  r.checkValue(raw.Kind, nonFinite);
  return nonFinite;
}

Status Unmarshal(const Raw& raw, Value& out) {
  // A raw value sits inside a document, so its own nested documents start one level down.
  Reader r(reinterpret_cast<const std::uint8_t*>(raw.Data.data()), raw.Data.size(), 1);
  if (!r.readValue(raw.Kind, out, true)) {
    out = Null{};
    return Err(r.takeError());
  }
  return {};
}

}  // namespace qv::bson
