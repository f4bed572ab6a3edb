#include "agent/version_info.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pcap/pcap.h>
#include <snappy-stubs-public.h>
#include <zlib.h>
#include <zstd.h>

#include <string_view>

namespace qv::agent {
namespace {

// The version number alone: libpcap says "libpcap version 1.10.3 (with TPACKET_V3)",
// OpenSSL "OpenSSL 3.0.15 3 Sep 2024".
std::string afterPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text.substr(0, text.find(' ')));
}

}  // namespace

std::string VersionDetails() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  // Snappy has no run-time version call; the headers it was built with tell.
  return fmt::format(
      "build: {}\nlibraries: libpcap {}, libcurl {}, OpenSSL {}, zlib {}, snappy {}.{}.{}, "
      "zstd {}\n",
      QV_BUILD_TYPE, afterPrefix(pcap_lib_version(), "libpcap version "),
      curl ? curl->version : "unknown", afterPrefix(OpenSSL_version(OPENSSL_VERSION), "OpenSSL "),
      zlibVersion(), SNAPPY_MAJOR, SNAPPY_MINOR, SNAPPY_PATCHLEVEL, ZSTD_versionString());
}

}  // namespace qv::agent
