// The sample text of a query: the operation as received, with its values, e.g.
// users.count({"query":[{"a":1}]},{"$db":"test"}). Rendered on demand from the decoded
// elements of the request or from its kept raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bson/value.h"

namespace qv::mongo {

struct BsonStringer {
  bson::D BsonD;        // the elements of an OP_MSG request, or empty
  std::string BsonBin;  // the raw document bytes kept by the validator, or empty
  std::string Collection;
  std::string Wrapped;  // the name found inside a "$query" wrapper
  bool Find = false;    // a legacy find on a collection, or an OP_MSG "find"
  // The whole body of an OP_MSG request, or empty. An event keeps these bytes rather
  // than the decoded elements: few events are ever shown, and the elements are gathered
  // again from the body (with the same bounds) when one is, on whichever thread asks.
  std::string OpMsgBody;
  std::size_t OpMsgDocs = 0;  // where the documents start in OpMsgBody

  // The sample text, or an empty text when there is nothing to show or it cannot be
  // rendered. Credentials in authentication and user-management commands are shown
  // as "xxx".
  std::string String() const;
  // The raw documents kept for the sample record: BsonBin, or the documents of OpMsgBody.
  std::string_view RawDocuments() const;
  // The same bytes with the credentials the text hides replaced by the string "xxx": the
  // command document is rebuilt (its length follows), whatever comes after it is kept.
  std::string CensoredRawDocuments() const;

  // Back to an empty source, keeping the storage of its texts (a reused event's).
  void Clear();
  // The bytes of text storage held; decoded elements are not weighed (see BsonD).
  std::size_t TextCapacity() const;
};

}  // namespace qv::mongo
