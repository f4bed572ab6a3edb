// The client of the monitoring service's HTTPS API.
//
// Every call goes through one request routine that builds the URL (base + "/v2" + path),
// serializes and gzip-compresses the body, adds the fixed headers, enforces a 60-second
// limit, refuses redirects, turns HTTP failures into errors, decodes the JSON answer and
// counts requests and bytes sent per endpoint group. Under dry-run the client is
// read-only: every write is answered locally with "200 OK" and nothing goes out.
//
// Answers are bounded (kMaxAnswerBytes, and JSON nested at most kMaxJSONDepth levels), and
// error texts show the base URI with its password masked.
//
// Connection details (trust store, proxies, connect time-outs) belong to the HTTP
// transport given at creation; the client prepares every transfer through it and knows
// nothing else about the network. Any task may use one client at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.h"
#include "core/error.h"
#include "net/http_transport.h"

namespace qv::api {

inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kUserAgent = "quorvane-cpp-api-client/v0.2.4";
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";
// The time limit of every request, unless SetTimeout says otherwise.
inline constexpr std::chrono::milliseconds kRequestTimeout{60000};
// Answers longer than this are refused while they arrive: the largest answer the agent
// reads (the stored configuration) is a few kilobytes.
inline constexpr std::size_t kMaxAnswerBytes = 4 << 20;

// The status line of an answer: 200 and "200 OK".
struct Response {
  long StatusCode = 0;
  std::string Status;
};

// A body that is already bytes; compressed when the client compresses and gzipIt is set.
struct StreamBody {
  std::string Data;
  std::string ContentType;
  std::string ContentEncoding;
  bool GzipIt = false;
};
// No body, a value serialized as JSON, or raw bytes.
using RequestBody = std::variant<std::monostate, nlohmann::json, StreamBody>;

// A target that receives the raw answer body; its type and encoding become the request's
// Accept and Accept-Encoding headers when non-empty.
struct StreamTarget {
  std::string* Out = nullptr;
  std::string ContentType;
  std::string ContentEncoding;
};
// No result wanted, a JSON value to decode into, or raw bytes.
using ResultTarget = std::variant<std::monostate, nlohmann::json*, StreamTarget>;

using QueryParams = std::map<std::string, std::string>;

// Requests performed, bytes sent, and bytes sent per endpoint group ("hosts", "events",
// "queries", ...; "_" for a path without a group).
struct ClientStats {
  uint64_t Requests = 0;
  uint64_t BytesSent = 0;
  std::map<std::string, uint64_t> BytesByGroup;
};

class Client;

// The operations on one host's agent.
class AgentsService {
 public:
  explicit AgentsService(Client* client) : client_(client) {}
  virtual ~AgentsService() = default;

  // POST /hosts/{host}/agents/{agent}/checkin
  virtual Result<Response> CheckIn(uint64_t host, std::string_view agent,
                                   const AgentStatus& status);
  // POST /hosts/{host}/agents/{agent}/features
  virtual Result<Response> PublishFeatures(uint64_t host, std::string_view agent,
                                           const std::vector<AgentFeature>& features);
  // GET /hosts/{host}/agents/{agent}/config: option name -> value (empty on 204).
  virtual Result<std::map<std::string, std::string>> GetConfig(uint64_t host,
                                                               std::string_view agent);
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1. Options named "secret-..."
  // with a non-empty value are reported as "secret", and so is every option marked
  // sensitive.
  virtual Result<Response> ReportConfig(uint64_t host, std::string_view agent,
                                        const std::map<std::string, ConfigElem>& options);
  // POST /hosts/{host}/agents/{agent}/profiles/{name}: the bytes as one Base64 string.
  virtual Result<Response> SendProfile(uint64_t host, std::string_view agent,
                                       std::string_view profile, std::string_view bytes);

 protected:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* client) : client_(client) {}
  virtual ~EventsService() = default;
  // POST /events; an empty group is sent as "system".
  virtual Result<Response> Create(Event event);

 protected:
  Client* client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* client) : client_(client) {}
  virtual ~QueriesService() = default;
  // PUT /queries
  virtual Result<Response> BulkCreate(const std::vector<Query>& queries);

 protected:
  Client* client_;
};

// The operations this agent does not call; kept so the client has the service's shape.
struct AssertsService {
  Client* client = nullptr;
};
struct HostsService {
  Client* client = nullptr;
};
struct MetricsService {
  Client* client = nullptr;
};
struct PingService {
  Client* client = nullptr;
};
struct TokensService {
  Client* client = nullptr;
};

class Client {
 public:
  using Logger = std::function<void(const std::string& warning)>;

  // Prefer NewClient, which also enters the client in the process-wide statistics.
  Client(std::string baseURI, std::string token,
         std::shared_ptr<const net::HttpTransport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }
  void SetGzip(bool on) { gzipEnabled_ = on; }
  // Where warnings go (the unexpected-payload warning); empty: none are written.
  void SetLogger(Logger log);
  // The request time limit (60 s; the stored configuration's fetch and tests shorten it).
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

  // One request: see the file comment. The error texts are those the callers log.
  Result<Response> MakeRequest(std::string_view method, std::string_view path,
                               const QueryParams& params, RequestBody body, ResultTarget result);

  ClientStats GetStats() const;

  const std::string& BaseURI() const { return baseURI_; }
  // Headers added to every request, in canonical case.
  std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  TokensService Tokens{this};

  struct Counters;  // shared with the process-wide statistics

 private:
  friend std::shared_ptr<Client> NewClient(std::string, std::string,
                                           std::shared_ptr<const net::HttpTransport>);
  struct Pool;

  std::string baseURI_;
  std::string token_;
  std::shared_ptr<const net::HttpTransport> transport_;
  std::unique_ptr<Pool> pool_;
  std::atomic<bool> gzipEnabled_{true};
  std::atomic<int> compressionLevel_{-1};
  std::atomic<bool> readOnly_{false};
  std::atomic<std::chrono::milliseconds> timeout_{kRequestTimeout};
  mutable std::mutex logMu_;
  Logger log_;
  std::shared_ptr<Counters> stats_;
};

// Creates a client with the fixed headers and enters it in the process-wide statistics.
std::shared_ptr<Client> NewClient(std::string baseURI, std::string token,
                                  std::shared_ptr<const net::HttpTransport> transport);

// The statistics summed over every client ever created in this process.
ClientStats GetStats();

// The group key of a path: its first segment, or "_" for a path that does not start with
// "/" or is one character long.
std::string EndpointGroup(std::string_view path);

}  // namespace qv::api
