#include "mongo/wire_validators.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "capture/bitutils.h"
#include "core/split.h"
#include "bson/reader.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"
#include "mongo/digest_query.h"

namespace qv::mongo {

namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

std::atomic<std::int64_t> gMaxImportantSampleLength{16384};

std::int32_t i32At(Bytes b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);  // the wire and every supported host are little-endian
  return static_cast<std::int32_t>(v);
}

std::uint64_t u64At(Bytes b, std::size_t off) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

std::string_view asText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string asString(Bytes b) {
  return std::string(asText(b));
}

// The namespace cstring at `off`; nothing when it has no terminator.
std::optional<std::string_view> cstringAt(Bytes body, std::size_t off) {
  if (off > body.size()) return std::nullopt;
  auto s = capture::GetCSlice(body.subspan(off));
  if (!s) return std::nullopt;
  return asText(*s);
}

bool sortKeys() {
  return GetLevels().Sort != DigestLevel::None;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string unknownBits(std::uint32_t flags) {
  return fmt::format("unknown bits set in flag={:04x}", flags);
}

// The decimal text of a 32-bit integer value; empty for any other kind.
std::string int32Code(const bson::Value& v) {
  if (auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  return {};
}

// Any other kind of error code or message gets this prefix and the kind's name.
std::string unknownKind(const bson::Value& v) {
  return "UNK-" + std::string(bson::TypeName(v));
}

const std::set<std::string, std::less<>>& replyKeys() {
  static const std::set<std::string, std::less<>> keys{"code", "errmsg"};
  return keys;
}

// One document of the declared size at the start of `bytes`, in the shape of `Sized`.
template <typename Sized>
std::optional<Sized> sizedDoc(Bytes bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::int32_t size = i32At(bytes, 0);
  if (size <= 3 || static_cast<std::size_t>(size) > bytes.size()) return std::nullopt;
  Sized out;
  auto n = bson::Unmarshal(bytes.first(static_cast<std::size_t>(size)), out.doc);
  if (!n) return std::nullopt;
  out.size = *n;
  return out;
}

// Walks the sections of an OP_MSG body, gathering the elements of the body document in
// front and those of every sequence document after them.
template <typename Doc, typename Parse>
Status walkOpMsg(Bytes body, Parse parse, Doc& gathered, std::size_t& bodyOffset) {
  bool sawBody = false;
  std::size_t pos = 4;  // the flags are not examined
  while (pos <= body.size() && body.size() - pos >= 5) {
    std::uint8_t kind = body[pos];
    if (kind == 0) {
      auto doc = parse(body.subspan(pos + 1));
      if (!doc || doc->doc.empty()) return Err("cannot parse BSON");
      gathered.insert(gathered.begin(), std::make_move_iterator(doc->doc.begin()),
                      std::make_move_iterator(doc->doc.end()));
      bodyOffset = pos + 1;
      sawBody = true;
      pos += 1 + doc->size;
    } else if (kind == 1) {
      std::size_t follow = body.size() - pos - 1;
      std::int32_t size = follow >= 5 ? i32At(body, pos + 1) : 0;
      if (follow < 5 || size < 5 || static_cast<std::size_t>(size) > follow) {
        pos += 1;
        continue;
      }
      Bytes section = body.subspan(pos + 1 + 4, static_cast<std::size_t>(size) - 4);
      auto ident = capture::GetCSlice(section);
      if (ident) {
        Bytes docs = section.subspan(ident->size() + 1);
        while (!docs.empty()) {
          auto doc = parse(docs);
          if (!doc || doc->doc.empty()) break;
          gathered.insert(gathered.end(), std::make_move_iterator(doc->doc.begin()),
                          std::make_move_iterator(doc->doc.end()));
          docs = docs.subspan(doc->size);
        }
      }
      pos += 1 + static_cast<std::size_t>(size);
    } else {
      return Err(fmt::format("unsupported payloadType {}", kind));
    }
  }
  if (!sawBody) return Err(std::string(kUnexpectedEOF));
  return {};
}

}  // namespace

void SetMaxImportantSampleLength(std::int64_t n) {
  gMaxImportantSampleLength.store(n, std::memory_order_relaxed);
}

std::int64_t MaxImportantSampleLength() {
  return gMaxImportantSampleLength.load(std::memory_order_relaxed);
}

std::optional<SizedD> getBSON(Bytes bytes) {
  return sizedDoc<SizedD>(bytes);
}

std::optional<SizedRawD> getRawBSON(Bytes bytes) {
  return sizedDoc<SizedRawD>(bytes);
}

std::optional<std::map<std::string, bson::Value, std::less<>>> getBSONMap(
    Bytes bytes, const std::set<std::string, std::less<>>& keys) {
  auto raw = getRawBSON(bytes);
  if (!raw) return std::nullopt;
  std::map<std::string, bson::Value, std::less<>> out;
  for (const auto& e : raw->doc) {
    if (!keys.contains(e.Name)) continue;
    bson::Value v;
    if (!bson::Unmarshal(e.Value, v)) continue;
    out.insert_or_assign(std::string(e.Name), std::move(v));
  }
  return out;
}

Result<OpMsgDoc> getOpMsgDoc(Bytes body) {
  OpMsgDoc out;
  auto r = walkOpMsg(body, getBSON, out.elems, out.offset);
  if (!r) return Err(r.error());
  return out;
}

Result<OpArgs> validatorDummy(Bytes, bool) {
  return OpArgs{};
}

Result<OpArgs> validatorOpUpdate(Bytes body, bool) {
  if (body.size() < 4) return Err(std::string(kEOF));
  if (std::int32_t zero = i32At(body, 0); zero != 0)
    return Err(fmt::format("ZERO reserved field must be 0, but is {}", zero));
  auto ns = cstringAt(body, 4);
  if (!ns) return Err(std::string(kEOF));
  std::size_t pos = 4 + ns->size() + 1;
  if (body.size() - pos < 12) return Err(std::string(kEOF));
  auto flags = static_cast<std::uint32_t>(i32At(body, pos));
  if (flags > 3) return Err(unknownBits(flags));
  pos += 4;
  opUpdate rec;
  auto selector = getDocument(body.subspan(pos), sortKeys());
  if (selector.Size == 0) return Err(fmt::format("cannot parse selector [{}]", selector.Text));
  rec.selector = std::move(selector.Text);
  if (GetLevels().Strip >= DigestLevel::Aggressive) {
    rec.update = "[?]";
  } else {
    auto update = getDocument(body.subspan(pos + selector.Size), sortKeys());
    if (update.Size == 0) return Err(fmt::format("cannot parse update [{}]", update.Text));
    rec.update = std::move(update.Text);
  }
  rec.collection = DigestString(*ns);
  return rec;
}

Result<OpArgs> validatorOpInsert(Bytes body, bool) {
  if (body.size() < 4) return Err(std::string(kEOF));
  auto flags = static_cast<std::uint32_t>(i32At(body, 0));
  if (flags > 1) return Err(unknownBits(flags));
  auto ns = cstringAt(body, 4);
  if (!ns) return Err(std::string(kEOF));
  return opInsert{DigestString(*ns)};
}

Result<OpArgs> validatorOpDelete(Bytes body, bool) {
  if (body.size() < 4) return Err(std::string(kEOF));
  if (auto zero = static_cast<std::uint32_t>(i32At(body, 0)); zero != 0)
    return Err(fmt::format("ZERO reserved field must be 0, but is {}", zero));
  auto ns = cstringAt(body, 4);
  if (!ns) return Err(std::string(kEOF));
  std::size_t pos = 4 + ns->size() + 1;
  if (body.size() - pos < 8) return Err(std::string(kEOF));
  auto flags = static_cast<std::uint32_t>(i32At(body, pos));
  if (flags > 1) return Err(unknownBits(flags));
  opDelete rec;
  rec.singleRow = (flags & 1) != 0;
  auto cond = getDocument(body.subspan(pos + 4), sortKeys());
  if (cond.Size == 0) return Err(fmt::format("cannot parse document [{}]", cond.Text));
  rec.condition = std::move(cond.Text);
  rec.collection = DigestString(*ns);
  return rec;
}

Result<OpArgs> validatorOpGetMore(Bytes body, bool) {
  auto ns = cstringAt(body, 4);
  if (body.size() < 4 || !ns) return Err(std::string(kEOF));
  std::size_t pos = 4 + ns->size() + 1;
  std::size_t rest = body.size() - pos;
  if (rest < 12) return Err(std::string(kEOF));
  if (rest > 12) return Err(fmt::format("{} extra bytes after packet end", rest - 12));
  return opGetMore{DigestString(*ns), u64At(body, pos + 4)};
}

Result<OpArgs> validatorOpKillCursors(Bytes body, bool) {
  if (body.size() < 8) return Err(std::string(kEOF));
  if (auto zero = static_cast<std::uint32_t>(i32At(body, 0)); zero != 0)
    return Err(fmt::format("ZERO reserved field must be 0, but is {}", zero));
  std::int32_t count = i32At(body, 4);
  if (static_cast<std::int64_t>(body.size()) != 8 * static_cast<std::int64_t>(count) + 8)
    return Err(fmt::format("numberOfCursorIDs={} and {} bytes follow", count, body.size() - 8));
  opKillCursors rec;
  rec.cursorID.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) rec.cursorID.push_back(u64At(body, 8 + 8 * i));
  return rec;
}

Result<OpArgs> validatorOpQuery(Bytes body, bool) {
  if (body.size() < 4) return Err(std::string(kEOF));
  auto flags = static_cast<std::uint32_t>(i32At(body, 0));
  if ((flags & ~std::uint32_t{0xFE}) != 0) return Err(unknownBits(flags));
  auto ns = cstringAt(body, 4);
  if (!ns || body.size() < ns->size() + 17) return Err(std::string(kEOF));
  std::size_t pos = 4 + ns->size() + 1;
  if (std::int32_t skip = i32At(body, pos); skip < 0)
    return Err(fmt::format("numberToSkip={} < 0", skip));
  pos += 8;
  bool command = ns->size() > 4 && ns->ends_with(".$cmd");
  opQuery rec;
  rec.find = !command;
  auto q = getQuery(body.subspan(pos), rec.find);
  if (q.Size == 0) return Err(fmt::format("cannot parse query [{}]", q.Query));
  auto parts = Split(*ns, '.');
  rec.database = std::string(TrimSpace(parts.front()));
  if (rec.find) {
    if (equalFold(rec.database, "admin") || (parts.size() > 1 && equalFold(parts[1], "system"))) {
      rec.query = DigestString(*ns);
    } else {
      rec.query = DigestString(parts.back());
      if (parts.size() == 2) rec.collection = std::string(TrimSpace(parts[1]));
    }
    rec.query += '.';
    rec.query += q.Query;
  } else {
    rec.query = std::move(q.Query);
    rec.collection = std::string(TrimSpace(q.Collection));
  }
  std::size_t after = pos + q.Size;
  if (body.size() - after > 4) {
    auto fields = getDocument(body.subspan(after), sortKeys());
    if (fields.Size == 0) return Err(fmt::format("cannot parse fields [{}]", fields.Text));
    rec.fields = std::move(fields.Text);
  }
  if (static_cast<std::int64_t>(q.Size) <= MaxImportantSampleLength())
    rec.bson = asString(body.subspan(pos, q.Size));
  rec.method = std::move(q.Method);
  rec.args = std::move(q.Args);
  rec.tags = std::move(q.Tags);
  rec.wrapped = std::move(q.Wrapped);
  rec.digestTruncated = q.Truncated;
  return rec;
}

Result<OpArgs> validatorOpDbCommand(Bytes body, bool) {
  auto db = cstringAt(body, 0);
  if (!db) return Err(std::string(kEOF));
  auto name = cstringAt(body, db->size() + 1);
  if (!name) return Err(std::string(kEOF));
  std::size_t pos = db->size() + 1 + name->size() + 1;
  auto q = getQuery(body.subspan(pos), false);
  if (q.Size == 0)
    return Err(
        fmt::format("invalid BSON document returned for command {}: {} len payload for args.",
                    *name, body.size() - pos));
  opDbCommand rec;
  rec.database = std::string(TrimSpace(*db));
  rec.command = DigestString(*name);
  rec.collection = std::move(q.Collection);
  rec.queryDigest = std::move(q.Query);
  rec.args = std::move(q.Args);
  rec.wrapped = std::move(q.Wrapped);
  rec.digestTruncated = q.Truncated;
  rec.tags = std::move(q.Tags);
  if (static_cast<std::int64_t>(q.Size) <= MaxImportantSampleLength())
    rec.bsonQuery = asString(body.subspan(pos));
  return rec;
}

Result<OpArgs> validatorOpMsgReq(Bytes body, bool) {
  auto msg = getOpMsgDoc(body);
  if (!msg) return Err(msg.error());
  opQuery rec;
  const bson::DocElem* db = nullptr;
  for (const auto& e : msg->elems) {
    if (e.Name == "$db") {
      db = &e;
      break;
    }
  }
  auto* dbName = db ? std::get_if<std::string>(&db->Value) : nullptr;
  if (!dbName) return Err("missing $db");
  rec.database = *dbName;
  auto q = getQueryFromDoc(&msg->elems, false);
  if (q.Method.empty()) return Err("cannot parse query");
  rec.bdoc = std::move(msg->elems);
  rec.bson = asString(body.subspan(msg->offset));
  rec.collection = std::string(TrimSpace(q.Collection));
  rec.find = q.Method == "find";
  rec.query = std::move(q.Query);
  rec.method = std::move(q.Method);
  rec.args = std::move(q.Args);
  rec.tags = std::move(q.Tags);
  rec.wrapped = std::move(q.Wrapped);
  rec.digestTruncated = q.Truncated;
  return rec;
}

Result<OpArgs> validatorOpMsgRsp(Bytes body, bool) {
  // Only "code" and "errmsg" matter here, so the sections are split without decoding the
  // values: a large batch of results costs a bounds check per element, not a copy.
  opDbCommandreply rec;
  bson::RawD elems;
  std::size_t offset = 0;
  if (!walkOpMsg(body, getRawBSON, elems, offset)) return rec;
  const bson::RawDocElem* code = nullptr;
  bool errmsg = false;
  for (const auto& e : elems) {
    if (e.Name == "code") code = &e;
    if (e.Name == "errmsg") errmsg = true;
  }
  if (code) {
    bson::Value v;
    if (code->Value.Kind == 0x10 && bson::Unmarshal(code->Value, v)) rec.errorCode = int32Code(v);
  } else if (errmsg) {
    rec.warnings = true;
  }
  return rec;
}

Result<OpArgs> validatorOpDbCommandreply(Bytes body, bool) {
  opDbCommandreply rec;
  auto m = getBSONMap(body, replyKeys());
  if (!m) return rec;
  if (auto it = m->find("code"); it != m->end()) {
    rec.errorCode = int32Code(it->second);
  } else if (m->contains("errmsg")) {
    rec.warnings = true;
  }
  return rec;
}

Result<OpArgs> validatorOpReply(Bytes body, bool truncated) {
  if (body.size() < 20) return Err(std::string(kEOF));
  auto flags = static_cast<std::uint32_t>(i32At(body, 0));
  if ((flags & ~std::uint32_t{0xF}) != 0) return Err(unknownBits(flags));
  constexpr std::uint32_t kCursorNotFound = 1, kQueryFailure = 2;
  opReply rec;
  if ((flags & (kCursorNotFound | kQueryFailure)) == 0) rec.cursorID = u64At(body, 4);
  if (std::int32_t from = i32At(body, 12); from < 0)
    return Err(fmt::format("startingFrom={} < 0", from));
  std::int32_t returned = i32At(body, 16);
  if (returned < 0) return Err(fmt::format("numberReturned={} < 0", returned));
  if (flags & kQueryFailure) {
    auto m = getBSONMap(body.subspan(20), replyKeys());
    if (!m) {
      rec.errorCode = truncated ? "UNK-Truncated" : "UNK-BsonParse";
    } else if (auto it = m->find("code"); it == m->end()) {
      rec.errorCode = "NOCODE";
    } else if (auto* s = std::get_if<std::string>(&it->second)) {
      rec.errorCode = *s;
    } else if (std::holds_alternative<std::int32_t>(it->second)) {
      rec.errorCode = int32Code(it->second);
    } else {
      rec.errorCode = unknownKind(it->second);
    }
  } else if (returned == 1 && !truncated) {
    auto m = getBSONMap(body.subspan(20), replyKeys());
    if (m) {
      if (auto it = m->find("errmsg"); it != m->end()) {
        auto* s = std::get_if<std::string>(&it->second);
        rec.warnCode = s ? *s : unknownKind(it->second);
      }
    }
  }
  return rec;
}

}  // namespace qv::mongo
