#include "mongo/wire_validators.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "bson/little_endian.h"
#include "bson/reader.h"
#include "capture/bitutils.h"
#include "core/split.h"
#include "core/stack_list.h"
#include "mongo/digest_args.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"
#include "mongo/digest_string.h"
#include "mongo/request_elements.h"

namespace qv::mongo {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

std::atomic<std::int64_t> gMaxImportantSampleLength{16384};

std::int32_t i32At(Bytes b, std::size_t off) {
  return static_cast<std::int32_t>(bson::Le32(b.data() + off));
}

std::uint64_t u64At(Bytes b, std::size_t off) {
  return bson::Le64(b.data() + off);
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

// ok: 0 in any numeric form.
bool isZero(const bson::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d == 0;
  if (auto* i = std::get_if<std::int32_t>(&v)) return *i == 0;
  if (auto* l = std::get_if<std::int64_t>(&v)) return *l == 0;
  if (auto* b = std::get_if<bool>(&v)) return !*b;
  return false;
}

bool isTrue(const bson::Value& v) {
  auto* b = std::get_if<bool>(&v);
  return b && *b;
}

bool decodeBounded(const bson::Raw& raw, bson::Value& out);

// The code of a write error in an acknowledged reply: the first of "writeErrors", else
// that of "writeConcernError". Fed the elements in order.
class WriteErrorCode {
 public:
  void see(const bson::RawDocElem& e) {
    std::string* slot = e.Name == "writeErrors"         ? &errors_
                        : e.Name == "writeConcernError" ? &concern_
                                                        : nullptr;
    if (slot == nullptr || !slot->empty()) return;
    bson::Value v;
    if (!decodeBounded(e.Value, v)) return;
    if (auto* a = std::get_if<bson::Array>(&v); a && !a->empty()) {
      *slot = codeIn(a->front());
    } else {
      *slot = codeIn(v);
    }
  }
  const std::string& code() const { return errors_.empty() ? concern_ : errors_; }

 private:
  static std::string codeIn(const bson::Value& doc) {
    if (auto* d = std::get_if<bson::D>(&doc)) {
      for (const auto& e : *d) {
        if (e.Name == "code") return int32Code(e.Value);
      }
    } else if (auto* m = std::get_if<bson::M>(&doc)) {
      if (auto it = m->find("code"); it != m->end()) return int32Code(it->second);
    }
    return {};
  }

  std::string errors_;
  std::string concern_;
};

// A hello reply's "speculativeAuthenticate": the server took up the login the hello
// started. It ended there when the answer says done, or when it is no conversation at
// all (X.509 answers with the database and user).
void readSpeculative(const bson::Value& v, bool& speculative, bool& done) {
  bool conversation = false, finished = false;
  if (auto* d = std::get_if<bson::D>(&v)) {
    for (const auto& e : *d) {
      if (e.Name == "conversationId") conversation = true;
      if (e.Name == "done") finished = isTrue(e.Value);
    }
  } else if (auto* m = std::get_if<bson::M>(&v)) {
    conversation = m->contains("conversationId");
    if (auto it = m->find("done"); it != m->end()) finished = isTrue(it->second);
  } else {
    return;
  }
  speculative = true;
  done = finished || !conversation;
}

const std::set<std::string, std::less<>>& replyKeys() {
  static const std::set<std::string, std::less<>> keys{"code", "errmsg"};
  return keys;
}

// The size of the document at the start of `bytes` as `check` (bytes -> size) accepts
// it, looking no further than its declared length; nothing when it does not parse.
template <typename Check>
std::optional<std::size_t> checkedSize(Bytes bytes, Check check) {
  if (bytes.size() < 4) return std::nullopt;
  std::int32_t size = i32At(bytes, 0);
  if (size <= 3 || static_cast<std::size_t>(size) > bytes.size()) return std::nullopt;
  auto n = check(bytes.first(static_cast<std::size_t>(size)));
  if (!n) return std::nullopt;
  return *n;
}

// The document runs of an OP_MSG body: one body document and at most a few sequences.
using SectionRuns = StackList<Bytes, 8>;

// The documents of an OP_MSG body, each accepted by `check`, in the order their
// elements are read: the body documents first (a later one before an earlier one), then
// the documents of every sequence. A body document that does not parse (or is empty)
// makes the message corrupt; a sequence ends at its first such document. `bodyOffset`
// is where the last body document starts within the body.
// The size of a document with no element, which no OP_MSG section may carry.
constexpr std::size_t kEmptyDocument = 5;

template <typename Check>
Status walkOpMsg(Bytes body, Check check, std::pmr::vector<Bytes>& runs, std::size_t& bodyOffset) {
  runs.clear();
  std::size_t bodies = 0;
  std::size_t pos = 4;  // the flags are not examined
  while (pos <= body.size() && body.size() - pos >= 5) {
    std::uint8_t kind = body[pos];
    if (kind == 0) {
      auto size = checkedSize(body.subspan(pos + 1), check);
      if (!size || *size <= kEmptyDocument) return Err("cannot parse BSON");
      // Each body document goes before the ones already found, ahead of the sequences.
      runs.insert(runs.begin(), body.subspan(pos + 1, *size));
      ++bodies;
      bodyOffset = pos + 1;
      pos += 1 + *size;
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
        std::size_t used = 0;
        while (used < docs.size()) {
          auto n = checkedSize(docs.subspan(used), check);
          if (!n || *n <= kEmptyDocument) break;
          used += *n;
        }
        if (used > 0) runs.push_back(docs.first(used));
      }
      pos += 1 + static_cast<std::size_t>(size);
    } else {
      return Err(fmt::format("unsupported payloadType {}", kind));
    }
  }
  if (bodies == 0) return Err(std::string(kUnexpectedEOF));
  return {};
}

// Takes a document at its declared length (checkedSize gives it that many bytes).
Result<std::size_t> declaredSize(Bytes doc) {
  return doc.size();
}

// The body document of an OP_MSG body that holds nothing else (but a checksum), at its
// declared length: walkOpMsg finds that one run alone, once its split accepts it.
std::optional<Bytes> soleBodyDocument(Bytes body) {
  if (body.size() < 5 || body[4] != 0) return std::nullopt;
  const Bytes rest = body.subspan(5);
  const auto size = checkedSize(rest, declaredSize);
  // Fewer than 5 bytes after it are not read as a section.
  if (!size || *size <= kEmptyDocument || rest.size() - *size >= 5) return std::nullopt;
  return rest.first(*size);
}

// Checks a request document as its full decode would.
Result<std::size_t> checkDocument(Bytes doc) {
  return bson::Check(doc);
}

// Checks a reply document as far as splitting it into elements needs.
Result<std::size_t> splitDocument(Bytes doc) {
  return bson::ForEachElement(doc, [](const bson::RawDocElem&) { return true; });
}

// Decodes a reply value within the nested bounds of a request.
bool decodeBounded(const bson::Raw& raw, bson::Value& out) {
  bson::Budget budget = CurrentBounds().NestedBudget();
  return bson::Unmarshal(raw, out, budget, bson::Nesting::Map).has_value();
}

}  // namespace

void SetMaxImportantSampleLength(std::int64_t n) {
  gMaxImportantSampleLength.store(n, std::memory_order_relaxed);
}

std::int64_t MaxImportantSampleLength() {
  return gMaxImportantSampleLength.load(std::memory_order_relaxed);
}

std::optional<std::map<std::string, bson::Value, std::less<>>> getBSONMap(
    Bytes bytes, const std::set<std::string, std::less<>>& keys) {
  std::map<std::string, bson::Value, std::less<>> out;
  auto size = checkedSize(bytes, [&](Bytes doc) {
    return bson::ForEachElement(doc, [&](const bson::RawDocElem& e) {
      if (!keys.contains(e.Name)) return true;
      bson::Value v;
      if (decodeBounded(e.Value, v)) out.insert_or_assign(std::string(e.Name), std::move(v));
      return true;
    });
  });
  if (!size) return std::nullopt;
  return out;
}

Result<std::size_t> getOpMsgDoc(Bytes body, bson::D& elems) {
  std::size_t offset = 0;
  SectionRuns runs;
  const ElementBounds bounds = CurrentBounds();
  // A small request is checked while it is built, in one pass over its documents. Taken
  // at their declared lengths, the documents include every one the check accepts, so a
  // request whose documents all build is the one the check finds; anything else is read
  // again below, which gives the usual result or error.
  if (FitsWhole(body.size(), bounds) && walkOpMsg(body, declaredSize, runs.items(), offset) &&
      BuildWhole(runs.items(), bounds, elems))
    return offset;
  offset = 0;
  auto r = walkOpMsg(body, checkDocument, runs.items(), offset);
  if (!r) return Err(r.error());
  GatherElements(runs.items(), bounds, elems);
  return offset;
}

Result<OpMsgDoc> getOpMsgDoc(Bytes body) {
  OpMsgDoc out;
  auto offset = getOpMsgDoc(body, out.elems);
  if (!offset) return Err(offset.error());
  out.offset = *offset;
  return out;
}

std::optional<SizedD> getBSON(Bytes bytes) {
  auto size = checkedSize(bytes, checkDocument);
  if (!size) return std::nullopt;
  const Bytes doc = bytes.first(*size);
  return SizedD{GatherElements(std::span(&doc, 1), CurrentBounds()), *size};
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

namespace {

// A well-formed command the digest rules cannot name (a database-level aggregate, $msg,
// a login whose mechanism does not say the user) is still an operation: it is digested as
// its database and command name. Corruption is for bytes that do not parse. False when
// there is no command name to go by.
bool nameByCommand(QueryDigest& q, std::string_view database, std::string_view command) {
  std::string name(TrimSpace(command));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  if (name.empty()) return false;
  const std::size_t size = q.Size;
  q = {};
  q.Size = size;
  AppendDigestString(q.Query, database);
  q.Query.push_back('.');
  AppendDigestString(q.Query, name);
  q.Method = std::move(name);
  return true;
}

// The handshake command, which may start a login (its args are then the user).
bool isHello(std::string_view method) {
  return method == "hello" || method == "ismaster";
}

// The name of the first element of the BSON document at the start of `doc`, if any.
std::optional<std::string_view> firstElementName(Bytes doc) {
  if (doc.size() < 6 || doc[4] == 0) return std::nullopt;
  return cstringAt(doc, 5);
}

}  // namespace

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
  if (command && q.Method.empty()) {
    auto first = firstElementName(body.subspan(pos));
    if (!first || !nameByCommand(q, rec.database, *first))
      return Err(fmt::format("cannot parse query [{}]", q.Query));
  }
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
  if (command && isHello(rec.method)) {
    // The handshake is decoded a second time for the login it may carry; it comes
    // once per connection.
    if (auto doc = getBSON(body.subspan(pos))) rec.args = speculativeLoginUser(doc->doc);
  }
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
  if (q.Method.empty() && !nameByCommand(q, TrimSpace(*db), *name))
    return Err(fmt::format("cannot parse query [{}]", q.Query));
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

Result<OpArgs> validatorOpMsgReq(Bytes body, bool truncated) {
  MsgBuffers buffers;
  OpArgs rec;
  if (auto st = validatorOpMsgReq(body, truncated, buffers, rec); !st) return Err(st.error());
  return rec;
}

namespace {

// The rest of an OP_MSG request's record, from its digest `q`: the texts of a digest made
// for this request trade places with the record's (both keep their storage), those of a
// stored digest (const) are copied.
template <typename Digest>
void finishOpMsgRequest(Bytes body, std::size_t offset, Digest& q, opQuery& rec) {
  auto move = [](auto& to, auto& from) {
    if constexpr (std::is_const_v<Digest>) {
      to = from;
    } else {
      to.swap(from);
    }
  };
  rec.bson.assign(reinterpret_cast<const char*>(body.data()), body.size());
  rec.bsonDocs = offset;
  rec.collection.assign(TrimSpace(q.Collection));
  rec.find = std::string_view(q.Method) == "find"sv;
  move(rec.query, q.Query);
  move(rec.method, q.Method);
  move(rec.args, q.Args);
  if (isHello(rec.method)) rec.args = speculativeLoginUser(rec.bdoc);
  rec.fields.clear();
  move(rec.tags, q.Tags);
  move(rec.wrapped, q.Wrapped);
  rec.digestTruncated = q.Truncated;
}

// A small request whose shape the connection digested a moment ago (the usual case: a
// connection sends a few shapes again and again) takes the stored digest, found from its
// documents' bytes, and its elements are not built: nothing after the digest reads them
// but the handshake's login, which is left to the usual path, as is everything else the
// one-pass build would not take. A request that repeats the last one so found but for
// values is matched against it without a walk. False when the request is not such a one.
bool knownOpMsgRequest(Bytes body, MsgBuffers& buffers, opQuery& rec) {
  if (!buffers.digests.LastFound() || !FitsWhole(body.size(), CurrentBounds())) return false;
  if (const RepeatedRequest::Known* again = buffers.repeated.Match(body)) {
    rec.database.assign(reinterpret_cast<const char*>(body.data()) + again->dbAt, again->dbSize);
    rec.bdoc.clear();
    finishOpMsgRequest(body, again->offset, again->digest, rec);
    return true;
  }
  SectionRuns runs;
  std::size_t offset = 0;
  if (!walkOpMsg(body, declaredSize, runs.items(), offset)) return false;
  std::optional<bson::Raw> db;
  const IgnoredBytes ignored = buffers.repeated.Prepare(body);
  const QueryDigest* known = buffers.digests.Known(runs.items(), false, "$db", db, ignored);
  if (known == nullptr || isHello(known->Method)) return false;
  if (!db || db->Kind != 0x02) return false;  // the usual path tells what is missing
  // A string value: its length with the terminator, then the text and its terminator.
  const std::string_view database = db->Data.substr(4, db->Data.size() - 5);
  rec.database.assign(database);
  rec.bdoc.clear();
  finishOpMsgRequest(body, offset, *known, rec);
  buffers.repeated.Keep(body, *known, offset, database);
  return true;
}

}  // namespace

Status validatorOpMsgReq(Bytes body, bool, MsgBuffers& buffers, OpArgs& out) {
  auto* kept = std::get_if<opQuery>(&out);
  opQuery& rec = kept != nullptr ? *kept : out.emplace<opQuery>();
  // Every field is written below, so nothing of the request before stays.
  if (knownOpMsgRequest(body, buffers, rec)) return {};
  auto offset = getOpMsgDoc(body, rec.bdoc);
  if (!offset) return Err(offset.error());
  const bson::DocElem* db = nullptr;
  for (const auto& e : rec.bdoc) {
    if (e.Name == "$db") {
      db = &e;
      break;
    }
  }
  auto* dbName = db ? std::get_if<std::string>(&db->Value) : nullptr;
  if (!dbName) return Err("missing $db");
  rec.database.assign(*dbName);
  QueryDigest& q = buffers.digest;
  buffers.digests.Digest(rec.bdoc, false, q);
  if (q.Method.empty() && !nameByCommand(q, rec.database, rec.bdoc.front().Name))
    return Err("cannot parse query");
  finishOpMsgRequest(body, *offset, q, rec);
  return {};
}

Result<OpArgs> validatorOpMsgRsp(Bytes body, bool truncated) {
  MsgBuffers buffers;
  OpArgs rec;
  if (auto st = validatorOpMsgRsp(body, truncated, buffers, rec); !st) return Err(st.error());
  return rec;
}

Status validatorOpMsgRsp(Bytes body, bool, MsgBuffers&, OpArgs& out) {
  // Only a few fields matter here, so the sections are walked without decoding the other
  // values: a large batch of results costs a bounds check per element, not a copy.
  auto* kept = std::get_if<opDbCommandreply>(&out);
  opDbCommandreply& rec = kept != nullptr ? *kept : out.emplace<opDbCommandreply>();
  rec.errorCode.clear();
  rec.warnings = rec.done = rec.speculative = false;
  std::optional<bson::RawDocElem> code;
  bool errmsg = false;
  WriteErrorCode writeError;
  auto see = [&](const bson::RawDocElem& e) {
    if (e.Name == "code") code = e;
    if (e.Name == "errmsg") errmsg = true;
    if (e.Name == "done" && e.Value.Kind == 0x08) {
      bson::Value v;
      if (decodeBounded(e.Value, v)) rec.done = isTrue(v);
    }
    if (e.Name == "speculativeAuthenticate") {
      bson::Value v;
      if (decodeBounded(e.Value, v)) readSpeculative(v, rec.speculative, rec.done);
    }
    writeError.see(e);
    return true;
  };
  bool split = true;
  if (auto doc = soleBodyDocument(body)) {
    // The usual reply, one body document: split and read in the same pass.
    split = bson::ForEachElement(*doc, see).has_value();
  } else {
    SectionRuns sections;
    std::size_t offset = 0;
    split = walkOpMsg(body, splitDocument, sections.items(), offset).has_value();
    if (split)
      ForEachRunElement(sections.items(), [&](std::size_t, const bson::RawDocElem& e) { see(e); });
  }
  if (!split) {
    rec.done = rec.speculative = false;  // a reply whose split fails tells nothing
    return {};
  }
  if (code) {
    bson::Value v;
    if (code->Value.Kind == 0x10 && decodeBounded(code->Value, v)) rec.errorCode = int32Code(v);
  } else if (const std::string& w = writeError.code(); !w.empty()) {
    // ok: 1, but some writes failed: a duplicate-key insert is not a success.
    rec.errorCode = w;
  } else if (errmsg) {
    rec.warnings = true;
  }
  return {};
}

Result<OpArgs> validatorOpDbCommandreply(Bytes body, bool) {
  opDbCommandreply rec;
  static const std::set<std::string, std::less<>> keys{"code", "errmsg", "done",
                                                       "speculativeAuthenticate"};
  auto m = getBSONMap(body, keys);
  if (!m) return rec;
  if (auto done = m->find("done"); done != m->end()) rec.done = isTrue(done->second);
  if (auto it = m->find("speculativeAuthenticate"); it != m->end())
    readSpeculative(it->second, rec.speculative, rec.done);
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
    static const std::set<std::string, std::less<>> keys{
        "code", "errmsg", "ok", "err", "done", "speculativeAuthenticate"};
    auto m = getBSONMap(body.subspan(20), keys);
    if (m) {
      auto code = m->find("code");
      auto ok = m->find("ok");
      auto err = m->find("err");
      if (code != m->end() && ok != m->end() && isZero(ok->second)) {
        // A command over OP_QUERY that failed: answered without the QueryFailure flag,
        // with ok: 0 and its code, as an OP_MSG reply would be.
        rec.errorCode = int32Code(code->second);
      } else if (auto it = m->find("errmsg"); it != m->end()) {
        auto* s = std::get_if<std::string>(&it->second);
        rec.warnCode = s ? *s : unknownKind(it->second);
      }
      if (code != m->end() && err != m->end() && !std::holds_alternative<bson::Null>(err->second))
        rec.writeErrorCode = int32Code(code->second);
      if (auto done = m->find("done"); done != m->end()) rec.done = isTrue(done->second);
      if (auto it = m->find("speculativeAuthenticate"); it != m->end())
        readSpeculative(it->second, rec.speculative, rec.done);
    }
  }
  return rec;
}

}  // namespace qv::mongo
