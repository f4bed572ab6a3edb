/*
 * Sends JSON and raw bodies over HTTP with libcurl and turns transport faults, refused redirects,
 * statuses above 299 and undecodable answers into error texts. The service methods build a path
 * and a body and hand them to Client::MakeRequest, which encodes the body, borrows a curl handle
 * from the client's pool, performs the transfer, checks the status, decodes the answer and updates
 * the counters. Each client shares its counters with a process-wide registry when it is made
 * through NewClient, and the free GetStats sums that registry. The pool, the logger, the counters
 * and the registry each have their own mutex, and none of them is held during a transfer.
 */
#include "api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/json_depth.h"
#include "core/strconv.h"
#include "net/request_watch.h"
#include "net/url.h"

namespace qv::api {

// Held by shared_ptr from the client and, for clients made by NewClient, from the registry too, so
// a client's totals outlive it. The mutex guards all three values, which keeps a snapshot
// consistent.
struct Client::Counters {
  std::mutex mu;  // statsMux
  uint64_t requests = 0;
  uint64_t bytesSent = 0;
  std::map<std::string, uint64_t> byGroup;
};

// Idle easy handles kept for reuse: each keeps its connections open between requests, so
// the periodic calls do not pay a TLS handshake every time.
struct Client::Pool {
  // Limits the idle handles only, not the requests in flight: six parallel requests use six
  // handles, and when they come back four are kept and two are closed.
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<CURL*> idle;

  // Gives the most recently returned handle, or a new one when none is idle. The result may be
  // null when libcurl cannot create a handle, and MakeRequest checks for that.
  CURL* take() {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // The reset drops the options of the previous request, among them the pointers to its
        // Transfer, but keeps the open connections and the DNS cache that pooling is meant to
        // save.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  // Takes ownership of the handle. Hand back only handles whose transfer ended normally;
  // MakeRequest destroys the others itself.
  void give(CURL* h) {
    std::lock_guard l(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

namespace {

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
// The vector is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit. Entries are only added: one per NewClient call.
std::vector<std::shared_ptr<Client::Counters>>& registry() {
  static auto* r = new std::vector<std::shared_ptr<Client::Counters>>;
  return *r;
}

// libcurl's global setup must be done once, before the first easy handle is made. The Client
// constructor calls this, so it precedes any Pool::take, and call_once covers clients built at the
// same time on several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compresses the whole input in a single deflate call. Adding 16 to the 15 window bits makes zlib
// write a gzip header and trailer instead of the zlib ones.
Result<std::string> gzipBytes(std::string_view in, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Err(fmt::format("gzip: invalid compression level {}", level));
  std::string out;
  // The output must have room for the worst case up front: there is no loop to supply more, so
  // anything but Z_STREAM_END below counts as failure. The string is cut to the real length
  // afterwards.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The length must be read before deflateEnd, which releases the stream state.
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Err("gzip: compression failed");
  out.resize(n);
  return out;
}

// Form encoding of one query component: unreserved bytes stay, blank becomes "+".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes above 127 are valid for isalnum and give correct
  // table indexes. For example "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reason phrase for answers whose status line has none, as in HTTP/2. An unlisted code gives an
// empty text, and MakeRequest then shows the bare number.
std::string_view statusText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "Post", "Get", ... as error texts name the request.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(w[i]));
  return w;
}

// What the two curl callbacks collect for one request. It lives on MakeRequest's stack and reaches
// the callbacks through their user pointer.
struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::string statusLine;  // reason phrase of the last status line
  bool hasLocation = false;
};

// The size is checked before the append, so the body never grows past kMaxAnswerBytes; an answer
// of exactly that size still passes. Returning 0 makes curl fail with CURLE_WRITE_ERROR, and
// tooLarge lets MakeRequest tell this case from other write errors.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > kMaxAnswerBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, size * n);
  return size * n;
}

// Curl calls this once per header line. One transfer can bring several header blocks, for instance
// an interim 100 before the final answer, so each status line clears what the previous block left
// and the last block wins.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->hasLocation = false;
    t->statusLine.clear();
    // HTTP/1.1 302 Found\r\n: the reason follows the second blank.
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        auto reason = line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
          reason.remove_suffix(1);
        t->statusLine = std::string(reason);
      }
    }
  } else if (line.size() > 9) {
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so the nine
    // characters of "location:" are compared in lower case.
    std::string lower(line.substr(0, 9));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "location:") t->hasLocation = true;
  }
  return size * n;
}

// 300 and 304 are left out; MakeRequest reports them through its general rule for codes above 299.
bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte. Four input bytes need 4 * ((4 + 2) / 3) = 8 characters plus 1; the
  // resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string agentPath(uint64_t host, std::string_view agent, std::string_view tail) {
  return fmt::format("/hosts/{}/agents/{}{}", host, agent, tail);
}

}  // namespace

// Key for the per-endpoint byte counters: the first path segment. "/hosts/7/agents/a/checkin"
// gives "hosts", "/events" gives "events", and "/", an empty path or one without a leading slash
// gives "_".
std::string EndpointGroup(std::string_view path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  auto rest = path.substr(1);
  auto slash = rest.find('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash));
}

Client::Client(std::string baseURI, std::string token,
               std::shared_ptr<const net::HttpTransport> transport)
    : baseURI_(std::move(baseURI)),
      token_(std::move(token)),
      transport_(transport ? std::move(transport) : net::SystemTransport()),
      pool_(std::make_unique<Pool>()),
      stats_(std::make_shared<Counters>()) {
  globalInit();
  while (baseURI_.size() > 1 && baseURI_.back() == '/') baseURI_.pop_back();
  // These defaults go out with every request, since MakeRequest walks this map each time; an entry
  // changed later therefore affects the requests that follow.
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string(kUserAgent);
}

// Defined here because destroying the unique_ptr needs the complete Pool type, which only this
// source file has.
Client::~Client() = default;

void Client::SetLogger(Logger log) {
  std::lock_guard l(logMu_);
  log_ = std::move(log);
}

ClientStats Client::GetStats() const {
  std::lock_guard l(stats_->mu);
  return ClientStats{stats_->requests, stats_->bytesSent, stats_->byGroup};
}

// Runs one request from start to end in numbered steps. In read-only mode anything but GET and
// HEAD succeeds at once with a made-up 200: nothing is sent, counted or written to the result
// target. Failures from step 5 on are gathered in err instead of returned, so that handle cleanup
// and counting still happen; only the first error is kept.
Result<Response> Client::MakeRequest(std::string_view method, std::string_view path,
                                     const QueryParams& params, RequestBody body,
                                     ResultTarget result) {
  // 1. Read-only: writes are answered here.
  if (readOnly_ && method != "GET" && method != "HEAD") return Response{200, "200 OK"};

  // 2. The body and the number of bytes it puts on the wire (B).
  std::string contentType = "application/json";
  std::string contentEncoding;
  std::string payload;
  bool hasBody = false;
  uint64_t sendBytes = 0;
  if (auto* j = std::get_if<nlohmann::json>(&body)) {
    std::string text;
    try {
      text = j->dump();
    } catch (const std::exception& e) {
      return Err(fmt::format("json: {}", e.what()));
    }
    if (gzipEnabled_) {
      // A JSON body to be compressed is rewrapped as a stream body, so the next block handles
      // compression for both kinds. That block must therefore come after this one.
      body = StreamBody{std::move(text), "application/json", "", true};
    } else {
      payload = std::move(text);
      hasBody = true;
      sendBytes = payload.size();
    }
  }
  if (auto* s = std::get_if<StreamBody>(&body)) {
    contentType = s->ContentType;
    contentEncoding = s->ContentEncoding;
    hasBody = true;
    // Both switches must be on: the client's setting and the body's own GzipIt. Otherwise the data
    // goes out as given, with the content encoding its caller named.
    if (gzipEnabled_ && s->GzipIt) {
      auto z = gzipBytes(s->Data, compressionLevel_);
      if (!z) return Err(z.error());
      payload = std::move(*z);
      sendBytes = payload.size();
      contentEncoding = "gzip";
    } else {
      payload = std::move(s->Data);
    }
  }

  // 3. The URL.
  std::string url = baseURI_ + "/v2" + std::string(path);
  if (!params.empty()) {
    url += '?';
    bool first = true;
    for (const auto& [k, v] : params) {  // std::map: keys sorted
      if (!first) url += '&';
      first = false;
      url += queryEscape(k) + "=" + queryEscape(v);
    }
  }

  // What error texts and log lines show: a password in the base URI masked.
  const std::string shownURL = net::RedactURL(url);

  // 4. Headers.
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary strings may die at once. The list itself
  // must stay alive until the transfer is over and is freed after step 5.
  for (const auto& [k, v] : Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  if (!contentEncoding.empty())
    headers = curl_slist_append(headers, ("Content-Encoding: " + contentEncoding).c_str());
  if (auto* st = std::get_if<StreamTarget>(&result)) {
    if (!st->ContentType.empty())
      headers = curl_slist_append(headers, ("Accept: " + st->ContentType).c_str());
    if (!st->ContentEncoding.empty())
      headers = curl_slist_append(headers, ("Accept-Encoding: " + st->ContentEncoding).c_str());
  }
  // An empty value removes the "Expect: 100-continue" header curl may add to larger bodies, which
  // would make it wait for an interim answer before sending.
  headers = curl_slist_append(headers, "Expect:");

  // 5. Perform, within the time limit, through the process's transport.
  CURL* h = pool_->take();
  Transfer t;
  std::optional<std::string> err;
  long code = 0;
  curl_off_t declaredLength = -1;
  if (!h) {
    err = "HTTP nil response";
  } else {
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is needed in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Curl hands a redirect back as an ordinary answer, and step 6 turns it into an error.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Offers HTTP/2 on TLS connections only; plain http stays on HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    const std::string methodCopy(method);
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !hasBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // Curl keeps only a pointer to the payload, so the string must stay unchanged until the
      // transfer ends. The explicit size lets compressed data contain zero bytes, and gives a
      // method without a body, such as DELETE, an empty one.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      // PUT, and GET with a body: the body goes out like a POST's under the real method.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodCopy.c_str());
    }
    // A refusal by the transport means no transfer takes place, and its text becomes the request's
    // error. The guard stays in scope until the handle has been given back or destroyed.
    auto guard = transport_->Prepare(h, url);
    if (!guard) {
      err = fmt::format("{} \"{}\": {}", methodWord(method), shownURL, guard.error());
    } else {
      // The time limit is set after the transport's defaults, so it is the one in force.
      net::RequestWatch watch(h, shownURL, timeout_.load());
      CURLcode rc = curl_easy_perform(h);
      // The order decides which text the caller sees: the watch's own verdict first, then the size
      // limit, then curl's error buffer, and curl's generic text when the buffer is empty.
      if (auto cut = watch.Finished(rc)) {
        err = fmt::format("{} \"{}\": {}", methodWord(method), shownURL, *cut);
      } else if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
        err = fmt::format("{} \"{}\": answer larger than the limit of {} bytes", methodWord(method),
                          shownURL, kMaxAnswerBytes);
      } else if (rc != CURLE_OK) {
        err = fmt::format("{} \"{}\": {}", methodWord(method), shownURL,
                          errbuf[0] ? errbuf : curl_easy_strerror(rc));
      } else {
        // Read only after a completed transfer, so code stays 0 on every failure before that, and
        // step 7 takes 0 to mean that there was no answer. The length is -1 when the service
        // declared none.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declaredLength);
      }
    }
    // Options that point into this frame must not outlive it on a pooled handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (err) {
      curl_easy_cleanup(h);  // its connection may be half-used
    } else {
      pool_->give(h);
    }
  }
  curl_slist_free_all(headers);

  // 6. Redirects are refused; statuses above 299 are errors.
  Response resp;
  if (!err) {
    // HTTP/1.1 answers usually bring their own phrase; the table fills in for the rest. Code 404
    // gives "404 Not Found", and a code without any phrase gives just its number.
    std::string reason = t.statusLine.empty() ? std::string(statusText(code)) : t.statusLine;
    resp.StatusCode = code;
    resp.Status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
    // A redirect code without a Location header does not count as a redirect here and falls to the
    // general status error below.
    if (isRedirect(code) && t.hasLocation) {
      err = fmt::format("{} \"{}\": {}", methodWord(method), shownURL, kRedirectRefused);
    } else if (code > 299) {
      // sendBytes stays 0 for a stream body sent uncompressed, so the error text then takes the
      // payload's size.
      uint64_t shown = sendBytes != 0 ? sendBytes : payload.size();
      err = fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.Status, shown);
    }
  }
  // These two statuses never carry a body, so a declared length of 0 makes step 7 skip decoding.
  if (code == 204 || code == 304) declaredLength = 0;

  // 7. The answer.
  bool decoded = false;
  // Error answers are decoded too, so the caller's target may be filled even though the call
  // returns an error.
  bool gotResponse = code != 0;
  if (gotResponse && !std::holds_alternative<std::monostate>(result) && declaredLength != 0 &&
      method != "HEAD") {
    // Means that a target took charge of the body, not that decoding succeeded; it silences the
    // warning in step 9.
    decoded = true;
    if (auto* st = std::get_if<StreamTarget>(&result)) {
      if (st->Out) *st->Out = t.body;
    } else if (auto* jp = std::get_if<nlohmann::json*>(&result)) {
      // A blank body is accepted only when no length was declared, and the target then keeps its
      // earlier value. If the service declared 2 bytes and sent just a line break, the answer is
      // reported as invalid JSON.
      bool blank = std::all_of(t.body.begin(), t.body.end(),
                               [](unsigned char c) { return std::isspace(c); });
      if (blank && declaredLength <= 0) {
        // An empty answer of unknown length: nothing to decode.
      } else if (auto deep = CheckJSONDepth(t.body); !deep) {
        // An earlier HTTP error takes precedence over a bad body. The depth check comes before the
        // parse, so an answer it refuses leaves the target untouched.
        if (!err) err = fmt::format("invalid JSON answer: {}", deep.error());
      } else {
        try {
          **jp = nlohmann::json::parse(t.body);
        } catch (const std::exception& e) {
          if (!err) err = fmt::format("invalid JSON answer: {}", e.what());
        }
      }
    }
  }

  // 8. Counters.
  {
    // Failed transfers and error statuses count as well, with the full body size; calls that
    // returned in step 1 or 2 do not. The group comes from the path without the "/v2" prefix.
    std::lock_guard l(stats_->mu);
    stats_->requests++;
    if (sendBytes > 0) {
      stats_->bytesSent += sendBytes;
      stats_->byGroup[EndpointGroup(path)] += sendBytes;
    }
  }

  // 9. An answer nobody asked for is worth a warning: the service may be telling us
  // something.
  if (!err && !decoded && !t.body.empty()) {
    // The logger is copied under the lock and called after its release, so a slow logger blocks
    // nobody and may itself call SetLogger.
    Logger log;
    {
      std::lock_guard l(logMu_);
      log = log_;
    }
    if (log) {
      // Only the first 50 bytes are shown, with bytes outside printable ASCII turned into dots;
      // the number in brackets is the full size.
      std::string head = t.body.substr(0, 50);
      for (auto& c : head)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
      log(fmt::format("{} {} unexpected payload[{}] {}", method, path, t.body.size(),
                      strconv::Quote(head)));
    }
  }

  // 10.
  if (err) return Err(*err);
  return resp;
}

// --- services ---

Result<Response> AgentsService::CheckIn(uint64_t host, std::string_view agent,
                                        const AgentStatus& status) {
  // Without a result target a non-empty answer is not decoded, and on success it leads to the
  // unexpected payload warning.
  return client_->MakeRequest("POST", agentPath(host, agent, "/checkin"), {},
                              nlohmann::json(status), std::monostate{});
}

Result<Response> AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                                const std::vector<AgentFeature>& features) {
  return client_->MakeRequest("POST", agentPath(host, agent, "/features"), {},
                              nlohmann::json(features), std::monostate{});
}

Result<std::map<std::string, std::string>> AgentsService::GetConfig(uint64_t host,
                                                                    std::string_view agent) {
  // Stays null when the service sends an empty answer, which yields an empty map rather than an
  // error. Entries whose value is null are left out of the result.
  nlohmann::json answer;
  // The request carries an empty JSON object, so MakeRequest sends it as a GET with a body.
  auto r = client_->MakeRequest("GET", agentPath(host, agent, "/config"), {},
                                nlohmann::json::object(), &answer);
  if (!r) return Err(r.error());
  std::map<std::string, std::string> out;
  if (answer.is_null()) return out;
  if (!answer.is_object()) return Err("invalid JSON answer: the configuration is not an object");
  for (const auto& [k, v] : answer.items()) {
    if (v.is_null()) continue;
    // Values are texts; numbers and booleans are taken in their JSON form.
    out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

Result<Response> AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                             const std::map<std::string, ConfigElem>& options) {
  ConfigData data;
  for (const auto& [name, elem] : options) {
    // Masking works on a copy, so the caller's options keep their real values. A value is replaced
    // when its name starts with "secret-" or the element is marked Sensitive; absent and empty
    // values stay as they are, so the report still shows whether something was set.
    ConfigElem e = elem;
    bool secretName = name.size() > 6 && name.starts_with("secret-");
    if ((secretName || e.Sensitive) && e.Value && !e.Value->empty()) e.Value = "secret";
    data.Elems[name] = std::move(e);
  }
  // The answer is dropped, but giving it a target keeps a normal reply from being logged as
  // unexpected.
  nlohmann::json answer;
  return client_->MakeRequest("PUT", agentPath(host, agent, "/config/current"), {{"version", "1"}},
                              nlohmann::json(data), &answer);
}

Result<Response> AgentsService::SendProfile(uint64_t host, std::string_view agent,
                                            std::string_view profile, std::string_view bytes) {
  // The bytes travel as one JSON string in base64, because JSON text cannot hold arbitrary binary
  // data.
  return client_->MakeRequest("POST", agentPath(host, agent, fmt::format("/profiles/{}", profile)),
                              {}, nlohmann::json(base64(bytes)), std::monostate{});
}

Result<Response> EventsService::Create(Event event) {
  // The event is taken by value, so filling in the default group does not touch the caller's
  // object.
  if (event.Group.empty()) event.Group = "system";
  return client_->MakeRequest("POST", "/events", {}, nlohmann::json(event), std::monostate{});
}

Result<Response> QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return client_->MakeRequest("PUT", "/queries", {}, nlohmann::json(queries), std::monostate{});
}

// --- process-wide ---

std::shared_ptr<Client> NewClient(std::string baseURI, std::string token,
                                  std::shared_ptr<const net::HttpTransport> transport) {
  // Only clients made here enter the registry; one constructed directly is missing from the
  // process-wide totals.
  auto c = std::make_shared<Client>(std::move(baseURI), std::move(token), std::move(transport));
  std::lock_guard l(registryMu());
  registry().push_back(c->stats_);
  return c;
}

// Lock order is the registry first, then each client's counters. MakeRequest takes only the
// counters' lock, so the two cannot deadlock. The sum includes clients that have since been
// destroyed.
ClientStats GetStats() {
  ClientStats total;
  std::lock_guard l(registryMu());
  for (const auto& c : registry()) {
    std::lock_guard cl(c->mu);
    total.Requests += c->requests;
    total.BytesSent += c->bytesSent;
    for (const auto& [k, v] : c->byGroup) total.BytesByGroup[k] += v;
  }
  return total;
}

}  // namespace qv::api
