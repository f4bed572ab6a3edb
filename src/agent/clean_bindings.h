// Removal of a MongoDB server's HTTP status port from the binding list.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::agent {

// Drops every "host:port" item of a comma-separated binding list whose port lies 1000
// above another port bound on the same host (the difference taken modulo 65536), and
// repeated items. A list of fewer than two items, or one that cleaning leaves as long
// as it was, is returned unchanged; otherwise the removal is logged. An item without a
// host ("invalid binding (%s)") or with a port outside 1..65535 ("invalid binding port
// (%s)") is an error.
Result<std::string> cleanBindings(std::string_view bindings);

}  // namespace qv::agent
