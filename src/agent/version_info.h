// What --version reports beyond the version itself: how the program was built and the
// versions of the libraries it runs with (read from the libraries at run time where they
// tell, so a library upgraded under the program shows its new version).
#pragma once

#include <string>

namespace qv::agent {

// "build: TYPE\nlibraries: libpcap X, libcurl X, OpenSSL X, zlib X, snappy X, zstd X\n".
std::string VersionDetails();

}  // namespace qv::agent
