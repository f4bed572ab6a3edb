// The sample text of a query: the operation as received, with its values, e.g.
// users.count({"query":[{"a":1}]},{"$db":"test"}). Rendered on demand from the decoded
// elements of the request or from its kept raw bytes.
#pragma once

#include <string>

#include "bson/value.h"

namespace qv::mongo {

struct BsonStringer {
  bson::D BsonD;        // the elements of an OP_MSG request, or empty
  std::string BsonBin;  // the raw document bytes kept by the validator, or empty
  std::string Collection;
  std::string Wrapped;  // the name found inside a "$query" wrapper
  bool Find = false;    // a legacy find on a collection, or an OP_MSG "find"

  // The sample text, or an empty text when there is nothing to show or it cannot be
  // rendered. Credentials in authentication and user-management commands are shown
  // as "xxx".
  std::string String() const;
};

}  // namespace qv::mongo
