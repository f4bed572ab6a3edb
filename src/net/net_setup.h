// NetSetup: the process-wide HTTP set-up, decided once at start from the proxy URI and
// the two certificate switches. The result is an HttpTransport every outbound call
// prepares its libcurl handle through.
//
// How a request reaches its server:
//   - no proxy: libcurl connects (dial 30 s, TLS 15 s, keep-alive 22.5 s);
//   - "http"/"https" proxy: libcurl's own CONNECT proxy, except link-local hosts
//     (169.254.*), which go direct;
//   - "socks"/"socks5" proxy, or "auto" with SOCKS_SERVER/ALL_PROXY/all_proxy: the tunnel
//     is dialled here (SOCKS5 with our failure texts and handshake deadline, NO_PROXY
//     rules per host) and libcurl is handed the connected socket;
//   - "auto" without a SOCKS variable: HTTP_PROXY/HTTPS_PROXY and NO_PROXY as libcurl
//     reads them.
#pragma once

#include <memory>
#include <string_view>

#include "net/http_transport.h"
#include "net/proxy.h"

namespace qv::net {

// Builds the transport without installing it (the parameter store needs one before the
// start-up installs the process-wide transport). Errors are the URL's parse error,
// the proxy module's errors, "unknown scheme <scheme>" and "invalid PEM".
Result<std::shared_ptr<const HttpTransport>> BuildTransport(std::string_view proxyURI,
                                                            bool overrideOSCerts, bool skipCerts,
                                                            const EnvLookup& env = OsEnv);

// The transport of the cloud parameter store: certificates are always checked (skip-certs
// concerns the API alone), and with an empty proxy URI the environment's HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY apply, as they do for the AWS SDKs.
Result<std::shared_ptr<const HttpTransport>> BuildStoreTransport(std::string_view proxyURI,
                                                                 bool overrideOSCerts,
                                                                 const EnvLookup& env = OsEnv);

// BuildTransport, then installs the result as the process-wide default transport.
Result<std::shared_ptr<const HttpTransport>> NetSetup(std::string_view proxyURI,
                                                      bool overrideOSCerts, bool skipCerts,
                                                      const EnvLookup& env = OsEnv);

// The process-wide transport: each request is prepared by the transport NetSetup
// installed (SystemTransport() until then), also for callers that took this handle
// before NetSetup ran.
std::shared_ptr<const HttpTransport> DefaultTransport();

}  // namespace qv::net
