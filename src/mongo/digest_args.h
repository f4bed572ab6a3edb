// The argument extractors of the method table: what a command's arguments say about
// the operation beyond its shape (cursor ids, the authenticating user, the collection
// of a getMore). Each receives the whole command document; a lookup by name uses the
// last element of that name. Passwords are never read.
#pragma once

#include "mongo/digest_method_table.h"

namespace qv::mongo {

// The non-negative 64-bit ids of "cursors", joined with ",".
Result<std::string> killCursorsArgs(const ElemList& doc);
// The trimmed "user".
Result<std::string> authenticateArgs(const ElemList& doc);
// The user name of a SCRAM-SHA-1, SCRAM-SHA-256 or PLAIN "payload".
Result<std::string> saslStartArgs(const ElemList& doc);
// Removes the first string element named exactly "collection"; returns its trimmed
// value, or an empty text when there is none.
std::string getMoreCollection(ElemList& doc);

// The last element of `doc` named exactly `name`, or nullptr.
const bson::DocElem* findLast(const ElemList& doc, std::string_view name);

}  // namespace qv::mongo
