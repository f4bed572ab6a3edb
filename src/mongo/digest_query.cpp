#include "mongo/digest_query.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "bson/json.h"
#include "bson/reader.h"
#include "core/log.h"
#include "core/stack_list.h"
#include "mongo/digest_args.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_method_table.h"
#include "mongo/digest_string.h"
#include "mongo/request_elements.h"

namespace qv::mongo {

namespace {

constexpr std::size_t kMaxDigestLengthLimit = 65000;
// Written once at start-up, read-only afterwards.
std::size_t gMaxDigestLength = 2048;

// Arguments that never appear in a digest, as name digests ("$db" digests to "$?").
constexpr std::array<std::string_view, 5> kStripSet = {"lsid", "$clustertime", "$db",
                                                       "$readpreference", "$?"};

bool stripped(std::string_view nameDigest) {
  return std::find(kStripSet.begin(), kStripSet.end(), nameDigest) != kStripSet.end();
}

// The marker a bounded decode leaves where elements were not built. Everything a digest
// shows comes before it or from the elements picked out after it.
bool omitted(const bson::Value& v) {
  return std::holds_alternative<bson::Omitted>(v);
}

// Messages logged once per distinct text. The texts come from the wire, so the sets are
// bounded: past kOnceLimit distinct texts new ones are no longer logged.
constexpr std::size_t kOnceLimit = 4096;
std::mutex gOnceLock;
std::unordered_set<std::string> gUnknownMethods;
std::unordered_set<std::string> gExtractorErrors;

bool firstTime(std::unordered_set<std::string>& seen, std::string_view key) {
  std::lock_guard lock(gOnceLock);
  if (seen.size() >= kOnceLimit) return false;
  return seen.emplace(key).second;
}

// Lower-case, trimmed, one leading underscore removed.
std::string methodName(std::string_view name) {
  name = TrimSpace(name);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  return out;
}

// Orders by name bytes; equal names keep document order (the elements of one decoded
// document lie in one array, so their addresses follow document order).
void sortByName(ElemList& elems) {
  std::sort(elems.begin(), elems.end(), [](const bson::DocElem* a, const bson::DocElem* b) {
    const int c = std::string_view(a->Name).compare(b->Name);
    return c != 0 ? c < 0 : std::less<const bson::DocElem*>()(a, b);
  });
}

std::string elemsText(const ElemList& elems) {
  std::string out = "[";
  for (const auto* e : elems) {
    if (out.size() > 1) out.push_back(',');
    if (!bson::AppendJSON(out, *e)) out += "...";
  }
  out.push_back(']');
  return out;
}

// Writes one digest. Holds the levels read once at the start and the output buffer.
class Digester {
 public:
  Digester(std::string& buf, DigestLevels levels) : buf_(buf), levels_(levels) {}

  DigestResult run(const bson::D& elems, bool find) {
    DigestResult res;
    StackList<const bson::DocElem*, kStackElems> argsList;
    ElemList& args = argsList.items();
    args.reserve(elems.size());
    for (const auto& e : elems) {
      if (!omitted(e.Value)) args.push_back(&e);
    }

    bool sortTop = false;
    std::string_view troublesome;
    if (find) {
      buf_ += "find(";
      res.Method = "find";
      sortTop = levels_.Sort >= DigestLevel::Aggressive;
    } else {
      if (args.empty()) return res;
      std::string method = methodName(args.front()->Name);
      // Legacy clients wrap the command: {$query: {count: 'c', ...}, $readPreference: ...}.
      while (method == "$query" || method == "query") {
        const auto* inner = std::get_if<bson::D>(&args.front()->Value);
        if (inner == nullptr || inner->empty()) break;
        args.front() = &inner->front();
        res.Wrapped = std::string(TrimSpace(inner->front().Name));
        method = methodName(args.front()->Name);
      }
      if (method == "$msg") return {};

      if (const MongoMethodDesc* desc = LookupMethod(method)) {
        const bool hasTroublesome = !desc->TroublesomeField.empty();
        sortTop = (desc->ItsAfind && levels_.Sort >= DigestLevel::Aggressive) ||
                  levels_.Sort == DigestLevel::Everything ||
                  (hasTroublesome && levels_.Sort >= DigestLevel::Aggressive);
        troublesome = desc->TroublesomeField;
        if (desc->HasCollection) {
          std::string coll;
          if (desc->Coll != nullptr) {
            coll = desc->Coll(args);
          } else if (const auto* s = std::get_if<std::string>(&args.front()->Value)) {
            coll = std::string(TrimSpace(*s));
          }
          if (coll.empty()) {
            buf_.clear();
            if (log::Enabled(log::DEBUG)) log::Debugf("cannot get collection {}", elemsText(args));
            return {};
          }
          AppendDigestString(buf_, coll);
          buf_.push_back('.');
          res.Collection = std::move(coll);
        }
        if (desc->Args != nullptr) {
          auto a = desc->Args(args);
          if (!a) {
            buf_.clear();
            if (firstTime(gExtractorErrors, a.error())) {
              log::Warnf("invalid args for command [{}] err={}", method, a.error());
            }
            return {};
          }
          res.Args = std::move(*a);
        }
        buf_ += method;
      } else {
        if (firstTime(gUnknownMethods, method)) log::Printf("Unknown method {:?}", method);
        AppendDigestString(buf_, method);
        sortTop = true;
      }
      buf_.push_back('(');
      args.erase(args.begin());
      res.Method = std::move(method);
    }

    if (sortTop) sortByName(args);
    if (!writeArgs(args, sortTop, troublesome, res)) {
      DigestResult failed;
      failed.Truncated = true;
      return failed;
    }

    if (buf_.size() < gMaxDigestLength) {
      buf_.push_back(')');
    } else {
      buf_.resize(gMaxDigestLength);
      res.Truncated = true;
    }
    return res;
  }

 private:
  bool writeArgs(const ElemList& args, bool sortTop, std::string_view troublesome,
                 DigestResult& res) {
    // Where each name digest written so far sits in buf_; only consulted when sorting,
    // where repeated names (fields of a document sequence, say) would otherwise repeat.
    StackList<std::pair<std::size_t, std::size_t>, kStackElems> writtenList;
    auto& written = writtenList.items();
    if (sortTop) written.reserve(args.size());
    bool first = true;
    for (const bson::DocElem* e : args) {
      const std::size_t mark = buf_.size();
      std::string_view name;
      if (!writeName(e->Name, first, name)) continue;
      if (sortTop) {
        const bool seen = std::any_of(written.begin(), written.end(), [&](const auto& w) {
          return std::string_view(buf_).substr(w.first, w.second) == name;
        });
        if (seen) {
          buf_.resize(mark);
          continue;
        }
        written.emplace_back(buf_.size() - name.size(), name.size());
      }
      first = false;
      // `name` views buf_, so compare before writing more.
      const bool isTroublesome = !troublesome.empty() && name == troublesome;
      const bool isDollarComment = name == "$comment";
      const bool isComment = name == "comment";
      buf_.push_back(':');

      if (isTroublesome) {
        if (levels_.Strip >= DigestLevel::Aggressive) {
          buf_.push_back('?');
        } else if (!value(*e, levels_.Strip == DigestLevel::None,
                          levels_.Sort != DigestLevel::None)) {
          return false;
        }
        continue;
      }
      if (levels_.Strip == DigestLevel::Everything) {
        buf_.push_back('?');
        continue;
      }
      if (isDollarComment) {
        if (const auto* doc = std::get_if<bson::D>(&e->Value)) {
          buf_.push_back('?');
          for (const auto& t : *doc) {
            if (const auto* s = std::get_if<std::string>(&t.Value)) AddTag(res.Tags, t.Name, *s);
          }
          continue;
        }
      }
      if (isComment) {
        if (const auto* s = std::get_if<std::string>(&e->Value)) {
          buf_.push_back('?');
          AddCommentTags(res.Tags, *s);
          continue;
        }
      }
      if (!value(*e, true, sortTop)) return false;
    }
    return true;
  }

  // The value rule: documents show their element names, lists their documents, every
  // other value is "?". False for a value kind a decoded document never holds.
  bool value(const bson::DocElem& e, bool expand, bool sort) {
    const bson::Value& v = e.Value;
    if (const auto* doc = std::get_if<bson::D>(&v)) return document(*doc, expand, sort);
    if (const auto* list = std::get_if<bson::Array>(&v)) {
      if (list->empty()) {
        buf_.push_back('?');
        return true;
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (omitted((*list)[i])) break;
        if (i > 0) buf_ += ", ";
        const auto* item = std::get_if<bson::D>(&(*list)[i]);
        if (item == nullptr) {
          if (std::holds_alternative<bson::M>((*list)[i])) return unexpected(e.Name, (*list)[i]);
          buf_.push_back('?');
          break;
        }
        if (!document(*item, expand, sort)) return false;
      }
      return true;
    }
    if (std::holds_alternative<bson::M>(v)) return unexpected(e.Name, v);
    buf_.push_back('?');
    return true;
  }

  // Writes ", " (unless first) and the name digest of the trimmed name, and sets `name`
  // to view the digest in buf_. A name of the strip set is taken back out, leaving buf_
  // as it was, and gives false. (Lowering first changes nothing: the name digest lowers
  // every letter.)
  bool writeName(std::string_view rawName, bool first, std::string_view& name) {
    const std::size_t mark = buf_.size();
    if (!first) buf_ += ", ";
    const std::size_t nameAt = buf_.size();
    AppendDigestString(buf_, TrimSpace(rawName));
    name = std::string_view(buf_).substr(nameAt);
    if (stripped(name)) {
      buf_.resize(mark);
      return false;
    }
    return true;
  }

  bool document(const bson::D& doc, bool expand, bool sort) {
    buf_.push_back('{');
    bool first = true;
    auto one = [&](const bson::DocElem& e) {
      if (omitted(e.Value)) return true;
      std::string_view name;
      if (!writeName(e.Name, first, name)) return true;
      first = false;
      buf_.push_back(':');
      if (!expand) {
        buf_.push_back('?');
        return true;
      }
      return value(e, expand, sort);
    };
    if (sort && doc.size() > 1) {
      StackList<const bson::DocElem*, kStackElems> sortedList;
      ElemList& sorted = sortedList.items();
      sorted.reserve(doc.size());
      for (const auto& e : doc) sorted.push_back(&e);
      sortByName(sorted);
      for (const auto* e : sorted) {
        if (!one(*e)) return false;
      }
    } else {
      for (const auto& e : doc) {
        if (!one(e)) return false;
      }
    }
    buf_.push_back('}');
    return true;
  }

  bool unexpected(std::string_view name, const bson::Value& v) {
    buf_ += "...";
    log::Debugf("arg type? [{}] [{}] {}", name, bson::TypeName(v), buf_);
    return false;
  }

  std::string& buf_;
  DigestLevels levels_;
};

}  // namespace

DigestResult ParseBSON(const bson::D& elems, std::string& buf, bool find) {
  return Digester(buf, GetLevels()).run(elems, find);
}

QueryDigest getQueryFromDoc(const bson::D* elems, bool find) {
  return getQueryFromDoc(elems, find, std::string());
}

QueryDigest getQueryFromDoc(const bson::D* elems, bool find, std::string storage) {
  return getQueryFromDoc(elems, find, std::move(storage), GetLevels());
}

QueryDigest getQueryFromDoc(const bson::D* elems, bool find, std::string storage,
                            DigestLevels levels) {
  QueryDigest q;
  if (elems == nullptr) {
    q.Query = "corrupt query";
    return q;
  }
  if (elems->empty()) {
    q.Query = find ? "find()" : "{}";
    q.Method = find ? "find" : "other";
    return q;
  }
  std::string buf = std::move(storage);
  buf.clear();
  buf.reserve(128);
  static_cast<DigestResult&>(q) = Digester(buf, levels).run(*elems, find);
  q.Query = std::move(buf);
  return q;
}

QueryDigest getQuery(std::span<const std::uint8_t> bytes, bool find) {
  auto size = bson::Check(bytes);
  if (!size) return getQueryFromDoc(nullptr, find);
  const auto doc = bytes.first(*size);
  const bson::D elems = GatherElements(std::span(&doc, 1), CurrentBounds());
  QueryDigest q = getQueryFromDoc(&elems, find);
  q.Size = *size;
  return q;
}

namespace {

// The key-list text of `names`: "[", the name digest of every trimmed name separated by
// ",", then "]"; sorted by name bytes first when asked (equal names give equal texts, so
// the order among them does not matter); no names give the empty text.
std::string keyListText(std::vector<std::string_view>& names, bool sort) {
  if (names.empty()) return {};
  if (sort) std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::string_view name : names) {
    if (out.size() > 1) out.push_back(',');
    AppendDigestString(out, TrimSpace(name));
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string getDocumentFromDoc(const bson::D* elems, bool sort) {
  if (elems == nullptr) return "corrupt doc";
  std::vector<std::string_view> names;
  names.reserve(elems->size());
  for (const auto& e : *elems) names.push_back(e.Name);
  return keyListText(names, sort);
}

KeyList getDocument(std::span<const std::uint8_t> bytes, bool sort) {
  // Only the names are shown, so the values are checked but never built.
  auto size = bson::Check(bytes);
  if (!size) return {"corrupt doc", 0};
  std::vector<std::string_view> names;
  (void)bson::ForEachElement(bytes, [&](const bson::RawDocElem& e) {
    names.push_back(e.Name);
    return true;
  });
  return {keyListText(names, sort), *size};
}

bool IsStrippedName(std::string_view name, std::string& scratch) {
  scratch.clear();
  AppendDigestString(scratch, TrimSpace(name));
  return stripped(scratch);
}

void SetMaxDigestLength(std::int64_t n) {
  gMaxDigestLength = (n < 1 || n > static_cast<std::int64_t>(kMaxDigestLengthLimit))
                         ? kMaxDigestLengthLimit
                         : static_cast<std::size_t>(n);
}

std::size_t MaxDigestLength() {
  return gMaxDigestLength;
}

}  // namespace qv::mongo
