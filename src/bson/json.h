// The canonical text form of decoded BSON values (an extended-JSON dialect).
//
// Ordered documents render as a list of one-member objects, so that element order and
// duplicate names survive: {a:1, b:"x"} is [{"a":1},{"b":"x"}]. Map documents render as
// plain objects with their names in byte order. Doubles that are not finite cannot be
// rendered and fail with "json: unsupported value: NaN" (or "+Inf", "-Inf").
#pragma once

#include <string>
#include <string_view>

#include "bson/value.h"
#include "core/error.h"

namespace qv::bson {

// The failure at an `Omitted` element: the text written so far is the start of the text
// of the whole value. With the second, a left-out value could not have been shown either.
inline constexpr std::string_view kErrOmitted = "json: value left out";
inline constexpr std::string_view kErrOmittedUnrenderable =
    "json: unsupported value among the values left out";

// The text form of a value or document followed by a line feed.
Result<std::string> MarshalJSON(const Value& v);
Result<std::string> MarshalJSON(const D& doc);

// Appends the text form (no line feed) to `out`. On failure `out` holds a partial text.
Status AppendJSON(std::string& out, const Value& v);
Status AppendJSON(std::string& out, const D& doc);
// Appends one element as the one-member object {"name":value}.
Status AppendJSON(std::string& out, const DocElem& elem);

// Appends `s` as a JSON string: quoted, with control characters, "<", ">", "&",
// U+2028 and U+2029 escaped and each invalid UTF-8 byte replaced by \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace qv::bson
