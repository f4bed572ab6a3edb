/*
 * Turns a proxy URI and two certificate switches into libcurl settings and applies them to an easy
 * handle before a request. BuildTransport decides the route once and stores it in a
 * TransportSettings; ConfiguredTransport::Prepare then sets the shared options first and the
 * route's options over them. On the dialer route the connection is made before libcurl starts, and
 * the returned guard owns the socket and the option data libcurl points to. NetSetup puts its
 * result into a mutex-guarded global, which the handle from DefaultTransport looks up again for
 * each request.
 */
#include "net/net_setup.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/log.h"
#include "net/root_certs.h"

namespace qv::net {

namespace {

long ms(std::chrono::milliseconds d) {
  return static_cast<long>(d.count());
}

enum class Route { Direct, HTTPProxy, EnvHTTPProxy, Dialer };

struct TransportSettings {
  Route route = Route::Direct;
  std::string proxyURL;                       // Route::HTTPProxy: what libcurl is given
  std::string envHTTP, envHTTPS, envNoProxy;  // Route::EnvHTTPProxy
  std::shared_ptr<const Dialer> dialer;       // Route::Dialer
  bool skipCerts = false;
  std::string description;         // for the start-up log line; never holds a password
  // A view, not a copy: libcurl also reads the bytes in place, so they must outlive the transport
  // and its transfers. While it is non-empty, certFile and certDir are ignored.
  std::string_view embeddedRoots;  // empty: the system's trust store
  std::string certFile, certDir;   // SSL_CERT_FILE / SSL_CERT_DIR, as the system store
};

// A pre-dialled tunnel and what libcurl is told to use it: handed over by the
// open-socket callback, closed here if libcurl never asks for it.
struct Tunnel {
  UniqueFd fd;
  // Kept here because libcurl stores the list pointer without copying it, so the list must last as
  // long as the transfer.
  curl_slist* connectTo = nullptr;
  ~Tunnel() { curl_slist_free_all(connectTo); }
};

// Releasing the descriptor makes libcurl its owner, so ~Tunnel no longer closes it. A second
// request for a socket finds fd empty and gets CURL_SOCKET_BAD, which fails the connection instead
// of opening one past the proxy.
curl_socket_t openTunnel(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Tunnel*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->fd) return CURL_SOCKET_BAD;
  return t->fd.release();
}

// This return value makes libcurl skip its own connect(), which would otherwise be tried on a
// socket that is already connected.
int tunnelConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

struct URLParts {
  std::string scheme, host, port;
};

Result<URLParts> splitURL(std::string_view url) {
  CURLU* h = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owned(h, curl_url_cleanup);
  if (curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return Err(fmt::format("malformed URL {}", url));
  URLParts p;
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(h, which, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
  };
  part(CURLUPART_SCHEME, 0, p.scheme);
  part(CURLUPART_HOST, 0, p.host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, p.port);
  // libcurl returns an IPv6 literal in brackets; "[::1]" becomes "::1", the form inet_pton accepts
  // when PerHost tests the host.
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

class ConfiguredTransport final : public HttpTransport {
 public:
  explicit ConfiguredTransport(TransportSettings s) : s_(std::move(s)) {}
  const std::string& Description() const { return s_.description; }
  const TransportSettings& Settings() const { return s_; }

  // The URL is parsed before the handle is touched, so a malformed one changes no option. common()
  // has to precede the route, because tunnel() replaces some of the values it sets.
  Result<RequestGuard> Prepare(CURL* easy, std::string_view url) const override {
    auto parts = splitURL(url);
    if (!parts) return Err(parts.error());
    common(easy);
    switch (s_.route) {
      case Route::Direct:
        // An empty string switches proxies off, including those libcurl would take from the
        // environment by itself; a null would not.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        return RequestGuard{};
      case Route::HTTPProxy:
        // Link-local addresses (the instance metadata service) never go through it.
        curl_easy_setopt(easy, CURLOPT_PROXY,
                         parts->host.starts_with("169.254.") ? "" : s_.proxyURL.c_str());
        return RequestGuard{};
      case Route::EnvHTTPProxy: {
        const std::string& proxy = parts->scheme == "https" ? s_.envHTTPS : s_.envHTTP;
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, s_.envNoProxy.c_str());
        return RequestGuard{};
      }
      case Route::Dialer:
        return tunnel(easy, *parts);
    }
    return RequestGuard{};
  }

 private:
  void common(CURL* easy) const {
    // Whatever an earlier request on this handle chose is reset first.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    // A Tunnel from an earlier request may be gone together with its guard, so a reused handle
    // must not keep pointers to it or to its list.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
    // An empty list also keeps libcurl from applying the no_proxy variable on its own; the
    // environment route sets its list afterwards.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

    // The TCP dial and the TLS handshake together.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(kDialTimeout + kTLSHandshakeTimeout));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // libcurl takes whole seconds, so the cast cuts 22.5 s to 22.
    const long keepIdle =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kKeepAlive).count());
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepIdle);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepIdle);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnTimeout.count()));
    // A RequestWatch made later on the same handle replaces this 60 s limit; preparing the handle
    // after that would put it back.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(kClientTimeout));

    const long verify = s_.skipCerts ? 0L : 1L;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, s_.skipCerts ? 0L : 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, s_.skipCerts ? 0L : 2L);
    if (!s_.embeddedRoots.empty()) {
      curl_blob blob{const_cast<char*>(s_.embeddedRoots.data()), s_.embeddedRoots.size(),
                     CURL_BLOB_NOCOPY};
      // The only trusted roots: libcurl's default file and directory are dropped.
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    } else {
      if (!s_.certFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, s_.certFile.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, s_.certFile.c_str());
      }
      if (!s_.certDir.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, s_.certDir.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, s_.certDir.c_str());
      }
    }
  }

  Result<RequestGuard> tunnel(CURL* easy, const URLParts& parts) const {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Bypassed hosts are picked out here, although PerHost::Dial would choose its bypass dialer
    // too: this way libcurl makes the connection itself and can reuse it. For other dialers the
    // cast gives null and the tunnel is used.
    if (auto* perHost = dynamic_cast<const PerHost*>(s_.dialer.get());
        perHost != nullptr && perHost->Bypasses(parts.host))
      return RequestGuard{};  // libcurl connects directly
    // This blocks the caller before the transfer starts, so the time spent here is outside
    // libcurl's connect and total limits.
    auto conn = s_.dialer->Dial("tcp", JoinHostPort(parts.host, parts.port));
    if (!conn) return Err(conn.error());
    auto t = std::make_shared<Tunnel>();
    t->fd = std::move(*conn);
    // libcurl must not resolve the name (only the proxy may be able to): every
    // connection of this transfer goes to a placeholder address, and the open-socket
    // callback answers with the tunnel instead.
    t->connectTo = curl_slist_append(nullptr, "::127.0.0.1:");
    // In the entry, the empty host and port match whatever is requested and the empty last field
    // keeps the port. The Host header and the TLS server name still come from the URL.
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t->connectTo);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openTunnel);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, tunnelConnected);
    // One tunnel per transfer: a cached connection would leave it unused.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // The connection already exists, so 15 s for TLS replaces the 45 s set by common().
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(kTLSHandshakeTimeout));
    return RequestGuard(t);
  }

  TransportSettings s_;
};

std::mutex installedMu;
std::shared_ptr<const HttpTransport> installed;

// Returns a copy of the pointer, so the lock is held just for the copying, and a transport
// replaced meanwhile lives on until its Prepare returns.
std::shared_ptr<const HttpTransport> current() {
  std::lock_guard lock(installedMu);
  return installed ? installed : SystemTransport();
}

// What DefaultTransport hands out: it asks for the installed transport on every request,
// so a caller made before NetSetup ran (the API client) still uses the configured one.
class ProcessTransport final : public HttpTransport {
 public:
  Result<RequestGuard> Prepare(CURL* easy, std::string_view url) const override {
    return current()->Prepare(easy, url);
  }
};

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms), as libcurl and the
// HTTP libraries of other languages read them.
void envHTTPProxies(TransportSettings& s, const EnvLookup& env) {
  s.route = Route::EnvHTTPProxy;
  s.envHTTP = env("HTTP_PROXY").empty() ? env("http_proxy") : env("HTTP_PROXY");
  s.envHTTPS = env("HTTPS_PROXY").empty() ? env("https_proxy") : env("HTTPS_PROXY");
  s.envNoProxy = env("NO_PROXY").empty() ? env("no_proxy") : env("NO_PROXY");
  s.description = fmt::format("proxies from the environment: https {}, http {}",
                              s.envHTTPS.empty() ? "direct" : RedactURL(s.envHTTPS),
                              s.envHTTP.empty() ? "direct" : RedactURL(s.envHTTP));
}

}  // namespace

Result<std::shared_ptr<const HttpTransport>> BuildStoreTransport(std::string_view proxyURI,
                                                                 bool overrideOSCerts,
                                                                 const EnvLookup& env) {
  if (!proxyURI.empty()) return BuildTransport(proxyURI, overrideOSCerts, false, env);
  auto t = BuildTransport("", overrideOSCerts, false, env);
  if (!t) return t;
  // The same settings with the environment's HTTP proxies in place of direct connections.
  auto settings = static_cast<const ConfiguredTransport&>(**t).Settings();
  // This edits a copy, so the first transport is unchanged. The cast above holds because
  // BuildTransport returns nothing but a ConfiguredTransport on success.
  envHTTPProxies(settings, env);
  return std::shared_ptr<const HttpTransport>(
      std::make_shared<ConfiguredTransport>(std::move(settings)));
}

Result<std::shared_ptr<const HttpTransport>> BuildTransport(std::string_view proxyURI,
                                                            bool overrideOSCerts, bool skipCerts,
                                                            const EnvLookup& env) {
  TransportSettings s;
  s.skipCerts = skipCerts;
  s.certFile = env("SSL_CERT_FILE");
  s.certDir = env("SSL_CERT_DIR");
  if (proxyURI == "auto") {
    auto d = FromEnvironment(env);
    // A comparison of pointers: FromEnvironment hands back Direct() itself when no SOCKS variable
    // is usable. It depends on Direct() returning the same object on each call.
    if (d == Direct()) {
      envHTTPProxies(s, env);
    } else {
      s.route = Route::Dialer;
      s.dialer = std::move(d);
      s.description = "SOCKS5 proxy from the environment";
    }
  } else if (!proxyURI.empty()) {
    auto u = ParseURL(proxyURI);
    if (!u) return Err(u.error());
    if (u->Scheme == "http" || u->Scheme == "https") {
      s.route = Route::HTTPProxy;
      s.proxyURL = std::string(proxyURI);
      s.description = "proxy " + RedactURL(proxyURI) + " (link-local hosts direct)";
    } else if (u->Scheme == "socks" || u->Scheme == "socks5") {
      // No PerHost wraps this dialer, so NO_PROXY has no say over a SOCKS proxy given by URI.
      auto d = FromURL(*u, Direct());
      if (!d) return Err(d.error());
      s.route = Route::Dialer;
      s.dialer = std::move(*d);
      s.description = "SOCKS5 proxy " + RedactURL(proxyURI);
    } else {
      return Err("unknown scheme " + u->Scheme);
    }
  }
  if (overrideOSCerts) {
    auto roots = EmbeddedRootCerts();
    if (!roots) return Err(roots.error());
    s.embeddedRoots = *roots;
  }
  if (s.description.empty()) s.description = "direct connections";
  s.description += skipCerts         ? ", any server certificate accepted"
                   : overrideOSCerts ? ", embedded root certificates"
                                     : ", system root certificates";
  return std::shared_ptr<const HttpTransport>(std::make_shared<ConfiguredTransport>(std::move(s)));
}

// On an error the previously installed transport stays in place; a later success replaces it for
// requests prepared from then on.
Result<std::shared_ptr<const HttpTransport>> NetSetup(std::string_view proxyURI,
                                                      bool overrideOSCerts, bool skipCerts,
                                                      const EnvLookup& env) {
  auto t = BuildTransport(proxyURI, overrideOSCerts, skipCerts, env);
  if (!t) return t;
  log::Printf("HTTPS: {}", static_cast<const ConfiguredTransport&>(**t).Description());
  std::lock_guard lock(installedMu);
  installed = *t;
  return t;
}

std::shared_ptr<const HttpTransport> DefaultTransport() {
  static const auto process = std::make_shared<const ProcessTransport>();
  return process;
}

}  // namespace qv::net
