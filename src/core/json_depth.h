// A bound on how deeply a JSON text nests, checked before the text is decoded. Decoding
// and printing JSON values recurse once per level, so a hostile configuration nested a
// hundred thousand levels deep would overflow the stack; no configuration of this agent
// nests more than a few levels.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv {

// Plenty for every configuration and every answer the agent reads.
inline constexpr int kMaxJSONDepth = 32;

// Fails with "JSON nested deeper than N levels" when an array or object opens below
// `maxDepth` levels; brackets inside strings and comments do not count. The text is not validated
// otherwise: the decoder that follows reports syntax errors.
Status CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace qv
