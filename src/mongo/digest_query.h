// Query digests: the normalized text of a command or query in which names are kept and
// every value is replaced by "?", e.g. {find:'Users', filter:{name:'x', age:{$gt:30}},
// limit:10} gives "users.find(filter:{age:{$gt:?}, name:?}, limit:?)". Executions of
// the same query shape share one digest and so one query id.
//
// Also the key-list text of legacy selectors ("[a,b]") and the start-up setting of the
// longest digest kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "mongo/digest_levels.h"
#include "mongo/tags.h"

namespace qv::mongo {

// What a digest found besides its text.
struct DigestResult {
  std::string Collection;  // trimmed, as received (not digested)
  std::string Method;      // lower-case command name
  std::string Args;        // argument text of the command's extractor
  std::vector<Tag> Tags;
  std::string Wrapped;  // the name found inside a "$query" wrapper
  bool Truncated = false;
};

struct QueryDigest : DigestResult {
  std::string Query;     // the digest text
  std::size_t Size = 0;  // bytes of the decoded document (getQuery only)
};

struct KeyList {
  std::string Text;
  std::size_t Size = 0;
};

// Writes the digest of `elems` into `buf`. Find mode digests a legacy find, whose
// document holds only the query's arguments; otherwise the first element names the
// command. An empty Method in the result means the document could not be digested.
DigestResult ParseBSON(const bson::D& elems, std::string& buf, bool find);

// ParseBSON with a fresh buffer; null elements give "corrupt query", an empty document
// "find()" (find mode) or "{}" with method "other".
QueryDigest getQueryFromDoc(const bson::D* elems, bool find);
// The same, writing the text into `storage` (whose capacity it keeps), which becomes
// the result's Query.
QueryDigest getQueryFromDoc(const bson::D* elems, bool find, std::string storage);
// The same at the given levels rather than those in force.
QueryDigest getQueryFromDoc(const bson::D* elems, bool find, std::string storage,
                            DigestLevels levels);
// Decodes the document at the start of `bytes` first; "corrupt query" and size 0 when
// it does not decode.
QueryDigest getQuery(std::span<const std::uint8_t> bytes, bool find);

// The name digests of the document's element names: "[a,b]", sorted by name bytes
// when `sort` is set; "corrupt doc" for null elements, empty for an empty document.
std::string getDocumentFromDoc(const bson::D* elems, bool sort);
KeyList getDocument(std::span<const std::uint8_t> bytes, bool sort);

// Whether a digest leaves out an argument of this name (lsid, $db, ...). Leaves the
// name digest of `name` in `scratch`.
bool IsStrippedName(std::string_view name, std::string& scratch);

// Start-up setting `max-digest-length`: values outside 1..65000 mean 65000.
void SetMaxDigestLength(std::int64_t n);
std::size_t MaxDigestLength();

}  // namespace qv::mongo
