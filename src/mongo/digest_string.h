// Name digests: the normalized form of a collection, field or command name in a query
// digest. Letters are lowered, separators kept, and anything that looks like a value
// inside a name (a hexadecimal or numeric part after a separator, digits, spaces, other
// characters) collapses to "?", so that "orders_2021_05" and "orders_2022_01" share the
// digest "orders_?_?".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::mongo {

// The name digest of `s`.
std::string DigestString(std::string_view s);
// Appends the name digest of `s` to `out` (no allocation when `out` has room).
void AppendDigestString(std::string& out, std::string_view s);

// Sets the collapsible prefix list: once the digest written so far ends with one of
// these words, the rest of the name becomes "?". Only non-empty words that end in a
// separator ("_", "-", ":", "$", ".") are kept; if any non-empty word does not, the
// warning "invalid collapsible prefix in [...]" is logged once with the whole list.
// Called at start-up, before any digest is computed. Returns the words kept.
std::vector<std::string> SetCollapsiblePrefixes(const std::vector<std::string>& words);

// `s` without leading and trailing white space (ASCII and the Unicode space characters).
std::string_view TrimSpace(std::string_view s);

}  // namespace qv::mongo
