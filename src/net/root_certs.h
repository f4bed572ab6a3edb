// The root certificates compiled into the program (the Debian ca-certificates bundle of
// the build machine), for hosts whose own trust store cannot be relied on.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv::net {

// The embedded bundle as PEM text, checked once per process (later calls return the
// same answer without parsing again): "invalid PEM" when it holds no certificate.
Result<std::string_view> EmbeddedRootCerts();

// How many certificates the bundle holds (0 when it does not parse).
size_t EmbeddedRootCertCount();

}  // namespace qv::net
