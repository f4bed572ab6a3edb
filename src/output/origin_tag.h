// Client origins as metric-name components.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view text);

// Drops surrounding white space and any number of matching quote pairs (", ' or `)
// around the whole text, keeps the address inside "[...]" or else the text before the
// first ':', and scrubs the rest for a metric name: "10.0.0.5:27017" gives "10_0_0_5",
// "[fe80::1]:5000" gives "fe80_1".
std::string ScrubOriginTag(std::string_view text);

}  // namespace qv
