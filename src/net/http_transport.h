// The process-wide HTTP set-up. Every outbound HTTPS call of the agent (the API client,
// the parameter store) prepares its libcurl easy handle through one HttpTransport before
// performing it, so proxies, trusted roots and time-outs are decided in one place and the
// callers never touch them.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "core/error.h"

namespace qv::net {

// Whatever must stay alive until the transfer ends (a tunnel dialled by hand, the state
// behind a libcurl callback). May be empty.
using RequestGuard = std::shared_ptr<void>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Prepares `easy` for one request to `url`: trust store, proxy or pre-dialled socket,
  // connection time-outs. Runs on the requesting task right before the transfer; the
  // caller keeps the returned guard until the transfer has finished.
  virtual Result<RequestGuard> Prepare(CURL* easy, std::string_view url) const = 0;
};

// Direct connections, the system's trust store, certificate checks on.
std::shared_ptr<const HttpTransport> SystemTransport();

}  // namespace qv::net
