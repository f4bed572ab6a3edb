/*
 * Reads parameters by path from the AWS Systems Manager Parameter Store with signed libcurl
 * requests. The factory resolves region, credentials and endpoint from the environment, the AWS
 * files or the instance metadata service, obtains a transport and builds a store from them.
 * GetParametersByPath fetches one page per call through postWithRetries, which repeats post while
 * a failure may pass. One deadline, fixed when the store is created, covers all paths, pages,
 * retries and pauses. The page counters belong to the path being read, so the pages of one path
 * must be read in sequence.
 */
#include "api/parameter_store.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include <random>
#include <thread>

#include "core/duration.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/strconv.h"
#include "net/request_watch.h"
#include "net/url.h"

namespace qv::api {

namespace {

using Clock = std::chrono::steady_clock;
using Section = std::map<std::string, std::string>;

// The casts matter: std::isspace is undefined for negative char values, which bytes above 127 can
// be. Text made only of blanks gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One section of an AWS-style INI file; empty when the file or section is missing.
Section readSection(const std::string& file, const std::string& name) {
  Section out;
  std::ifstream in(file);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Each header switches the inside flag on or off, so a section that appears twice is merged,
    // with later values replacing earlier ones.
    if (t.front() == '[' && t.back() == ']') {
      inside = trim(std::string_view(t).substr(1, t.size() - 2)) == name;
      continue;
    }
    size_t eq = t.find('=');
    if (!inside || eq == std::string::npos) continue;
    // Keys are lowercased while values keep their case. Only the first '=' splits the line, so a
    // value may itself contain '=': "Key = a=b" stores "a=b" under "key".
    out[lower(trim(std::string_view(t).substr(0, eq)))] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// A path named by the variable wins. With neither the variable nor HOME set the result is empty,
// and readSection then finds no file and returns an empty section.
std::string homeFile(const net::EnvLookup& env, std::string_view var, std::string_view rel) {
  if (auto v = env(var); !v.empty()) return v;
  std::string home = env("HOME");
  return home.empty() ? "" : home + "/.aws/" + std::string(rel);
}

// Both keys must be present and non-empty; otherwise nothing is returned and LoadAwsSettings tries
// its next source. The session token is optional, since long-term keys have none.
std::optional<AwsCredentials> fromSection(const Section& s, std::string source) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty())
    return std::nullopt;
  AwsCredentials c{id->second, secret->second, "", std::move(source)};
  if (auto tok = s.find("aws_session_token"); tok != s.end()) c.SessionToken = tok->second;
  return c;
}

// The libcurl write callback. Returning fewer bytes than were offered makes libcurl stop with
// CURLE_WRITE_ERROR, which post treats as final. The bound of 8 MiB applies to the whole body
// collected so far, not to one chunk.
size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  // Answers of this service are small; anything beyond a few megabytes is not one.
  if (s->size() + size * n > (8u << 20)) return 0;
  s->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string body;
};

// The instance metadata service (IMDSv2): a session token first, then reads with it.
// Link-local and never proxied; short time-outs so hosts outside a cloud do not wait.
class Imds {
 public:
  explicit Imds(const net::EnvLookup& env) {
    endpoint_ = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint_.empty()) endpoint_ = "http://169.254.169.254";
    while (endpoint_.ends_with('/')) endpoint_.pop_back();
    disabled_ = lower(env("AWS_EC2_METADATA_DISABLED")) == "true";
  }

  // The first successful call fetches the session token and later calls on the same object reuse
  // it. A failed token request leaves token_ empty, so the next call asks again.
  Result<std::string> Get(const std::string& path) {
    if (disabled_) return Err("EC2 IMDS access disabled via AWS_EC2_METADATA_DISABLED");
    if (token_.empty()) {
      auto r = call("PUT", "/latest/api/token", "X-aws-ec2-metadata-token-ttl-seconds: 21600");
      if (!r) return Err(r.error());
      if (r->status != 200 || r->body.empty())
        return Err(fmt::format("IMDS token request: status {}", r->status));
      token_ = r->body;
    }
    auto r = call("GET", path, "X-aws-ec2-metadata-token: " + token_);
    if (!r) return Err(r.error());
    if (r->status != 200) return Err(fmt::format("IMDS {}: status {}", path, r->status));
    return r->body;
  }

 private:
  // Makes one request without retrying. An HTTP error status is still a Reply; only a failed
  // transfer is an error, and Get judges the status.
  Result<Reply> call(const char* method, const std::string& path, const std::string& header) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Err("IMDS: cannot create a request");
    Reply reply;
    std::string url = endpoint_ + path;
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // This changes only the method word, so the PUT for the token goes out without a body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl does not copy the header list, so it may be freed only after the transfer has ended.
    // The status is read before the cleanup for the same reason: it lives in the handle.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) return Err(fmt::format("IMDS {}: {}", path, curl_easy_strerror(rc)));
    return reply;
  }

  std::string endpoint_;
  std::string token_;
  bool disabled_ = false;
};

// Takes two reads: the base path lists role names, and the base path plus the name returns that
// role's keys as JSON. Only the first line of the list is used.
Result<AwsCredentials> roleCredentials(Imds& imds) {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = imds.Get(base);
  if (!roles) return Err(roles.error());
  std::string role = trim(std::string_view(*roles).substr(0, roles->find('\n')));
  if (role.empty()) return Err("IMDS: no instance role");
  auto doc = imds.Get(base + role);
  if (!doc) return Err(doc.error());
  // Parsing runs without exceptions. Text that is nested too deeply or is not JSON yields a
  // non-object, which the next check turns into an error.
  auto j = CheckJSONDepth(*doc) ? nlohmann::json::parse(*doc, nullptr, false) : nlohmann::json();
  // is_object must come first because value() throws on anything but an object. A missing key
  // yields null here, which fails the string test like a wrong type does.
  if (!j.is_object() || !j.value("AccessKeyId", nlohmann::json()).is_string() ||
      !j.value("SecretAccessKey", nlohmann::json()).is_string())
    return Err("IMDS: unreadable role credentials");
  AwsCredentials c;
  c.AccessKeyID = j["AccessKeyId"].get<std::string>();
  c.SecretAccessKey = j["SecretAccessKey"].get<std::string>();
  if (j.contains("Token") && j["Token"].is_string()) c.SessionToken = j["Token"].get<std::string>();
  c.Source = "instance role " + role;
  return c;
}

std::string defaultEndpoint(const std::string& region) {
  // A region such as cn-north-1 gets the suffix of the China partition.
  std::string suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://ssm." + region + "." + suffix;
}

}  // namespace

// Each setting is taken from the first source that has it: environment, then files, then instance
// metadata. The endpoint has no file or metadata source and falls back to a name built from the
// region.
Result<AwsSettings> LoadAwsSettings(const net::EnvLookup& env) {
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = env("AWS_DEFAULT_PROFILE");
  if (profile.empty()) profile = "default";
  const std::string credFile = homeFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const std::string cfgFile = homeFile(env, "AWS_CONFIG_FILE", "config");
  // The two files name sections differently: with the profile "staging" the config file is read at
  // [profile staging] and the credentials file at [staging]. Only the default profile goes by its
  // bare name in both.
  Section cfgSection =
      readSection(cfgFile, profile == "default" ? "default" : "profile " + profile);
  if (cfgSection.empty() && profile == "default")
    cfgSection = readSection(cfgFile, "profile default");
  // Creating this object sends nothing. It is shared by the region and role lookups so that both
  // use one session token.
  Imds imds(env);

  AwsSettings aws;
  aws.Region = env("AWS_REGION");
  if (aws.Region.empty()) aws.Region = env("AWS_DEFAULT_REGION");
  if (aws.Region.empty() && cfgSection.contains("region")) aws.Region = cfgSection["region"];
  // The metadata service is asked only when the environment and the config file gave no region,
  // which spares other hosts the wait for its time-outs.
  if (aws.Region.empty()) {
    if (auto r = imds.Get("/latest/meta-data/placement/region"); r && !trim(*r).empty())
      aws.Region = trim(*r);
  }
  // As the SDKs do, the region is checked before any credentials are looked for.
  if (aws.Region.empty()) return Err("MissingRegion: could not find region configuration");

  std::string id = env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = env("AWS_ACCESS_KEY");
  std::string secret = env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = env("AWS_SECRET_KEY");
  // Half a pair does not count: with an ID but no secret the search moves on to the files. The
  // session token is taken from the environment only together with keys from there.
  if (!id.empty() && !secret.empty()) {
    aws.Credentials = {id, secret, env("AWS_SESSION_TOKEN"), "environment"};
  } else if (auto c = fromSection(readSection(credFile, profile),
                                  "shared credentials file " + credFile + " [" + profile + "]")) {
    aws.Credentials = *c;
  } else if (auto c = fromSection(cfgSection, "config file " + cfgFile + " [" + profile + "]")) {
    aws.Credentials = *c;
  } else {
    // The last source, as it needs the network. The detailed reason goes to the debug log, and the
    // caller gets the fixed text.
    auto role = roleCredentials(imds);
    if (!role) {
      log::Debugf("parameter store: no instance role credentials: {}", role.error());
      return Err("NoCredentialProviders: no valid providers in chain");
    }
    aws.Credentials = *role;
  }

  aws.Endpoint = env("AWS_ENDPOINT_URL_SSM");
  if (aws.Endpoint.empty()) aws.Endpoint = env("AWS_ENDPOINT_URL");
  if (aws.Endpoint.empty()) aws.Endpoint = defaultEndpoint(aws.Region);
  return aws;
}

// Either the status or the error type is enough. A 400 with ThrottlingException is retried because
// of its type, while a 400 with AccessDeniedException is not. Types are compared exactly, so any
// prefix up to '#' must already be gone, as post ensures.
bool RetryableServiceError(long status, std::string_view type) {
  static constexpr std::string_view kThrottling[] = {
      "Throttling",           "ThrottlingException",       "ThrottledException",
      "RequestThrottledException", "TooManyRequestsException", "RequestLimitExceeded",
      "BandwidthLimitExceeded",    "LimitExceededException",   "RequestThrottled",
      "SlowDown",             "PriorRequestNotComplete",   "EC2ThrottledException",
      "RequestTimeout",       "RequestTimeoutException",   "InternalError",
      "InternalServerError",  "ServiceUnavailable"};
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
    return true;
  for (std::string_view t : kThrottling)
    if (t == type) return true;
  return false;
}

// The clock starts here, not at the first read, so a store left idle uses up its total time.
SsmParameterStore::SsmParameterStore(AwsSettings aws,
                                     std::shared_ptr<const net::HttpTransport> transport,
                                     ParameterStoreLimits limits)
    : aws_(std::move(aws)),
      transport_(std::move(transport)),
      limits_(limits),
      deadline_(Clock::now() + limits.TotalTime) {}

SsmParameterStore::~SsmParameterStore() = default;

// The pause doubles with each attempt up to a factor of 1024. With a RetryBase of 100 ms the first
// wait is 50 to 100 ms, the second 100 to 200 ms and the fourth 400 to 800 ms.
Result<std::string> SsmParameterStore::postWithRetries(const std::string& body) {
  std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    auto r = post(body, retry);
    // MaxAttempts includes the first try, so 3 means at most two repeats.
    if (r || !retry || attempt >= limits_.MaxAttempts) return r;
    // Full jitter between half and all of the doubled pause, as the SDKs spread retries.
    const auto pause = limits_.RetryBase * (1 << std::min(attempt - 1, 10));
    std::uniform_int_distribution<int64_t> pick(pause.count() / 2, pause.count());
    const auto wait = std::chrono::milliseconds(pick(jitter));
    // When the pause would reach the deadline, the last error is returned at once instead of
    // sleeping for an attempt that has no time left.
    if (Clock::now() + wait >= deadline_) return r;
    log::Warnf("parameter store: attempt {} of {} failed: {}; trying again in {}", attempt,
               limits_.MaxAttempts, r.error(),
               FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)));
    std::this_thread::sleep_for(wait);
  }
}

// Performs one signed attempt on a fresh handle. retry is meaningful only when an error is
// returned. It starts as false, so failures before the transfer, such as one from Prepare, are
// final.
Result<std::string> SsmParameterStore::post(const std::string& body, bool& retry) {
  retry = false;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Err("parameter store: cannot create a request");
  // Declared before the transport guard and the header list, so the handle is destroyed after
  // both.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(easy, curl_easy_cleanup);
  std::string url = aws_.Endpoint;
  if (url.find('/', url.find("://") + 3) == std::string::npos) url += "/";
  // The transport sets up the handle before the options below. In libcurl a later value replaces
  // an earlier one for the same option, so changing the order could change which setting holds.
  auto guard = transport_->Prepare(easy, url);
  if (!guard) return Err(guard.error());

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.1");
  headers = curl_slist_append(headers, "X-Amz-Target: AmazonSSM.GetParametersByPath");
  if (!aws_.Credentials.SessionToken.empty())
    headers = curl_slist_append(headers,
                                ("X-Amz-Security-Token: " + aws_.Credentials.SessionToken).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ownedHeaders(headers,
                                                                           curl_slist_free_all);
  // The form is provider, provider, region, service, for example "aws:amz:eu-west-1:ssm". Naming
  // region and service here means libcurl need not derive them from the host name, which a custom
  // endpoint may not contain.
  const std::string sigv4 = "aws:amz:" + aws_.Region + ":ssm";
  // The attempt gets the smaller of the request limit and the time left: with a 30 s limit, 40 s
  // left gives 30 s and 5 s left gives 5 s. A deadline that has just passed gives 1 ms, not a
  // negative value.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  long timeout = static_cast<long>(
      std::clamp(left, std::chrono::milliseconds(1), limits_.RequestTimeout).count());
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so the caller's body must stay unchanged until the transfer
  // ends.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, sigv4.c_str());
  // With SigV4 enabled libcurl uses the user name and password as the access key and secret for
  // signing.
  curl_easy_setopt(easy, CURLOPT_USERNAME, aws_.Credentials.AccessKeyID.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, aws_.Credentials.SecretAccessKey.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "qv-docdb-query parameter-store");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc;
  std::optional<std::string> cut;
  {
    // The time limit is given to the watch; this method sets no libcurl time-out itself. When
    // Finished returns a text, it replaces libcurl's own error message below.
    net::RequestWatch watch(easy, net::RedactURL(url), std::chrono::milliseconds(timeout));
    rc = curl_easy_perform(easy);
    cut = watch.Finished(rc);
  }
  if (rc != CURLE_OK) {
    // Network failures and time-outs may pass; a refused certificate or an answer over
    // the size bound will not.
    retry = rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE &&
            rc != CURLE_WRITE_ERROR && rc != CURLE_SSL_CERTPROBLEM;
    return Err(fmt::format("RequestError: send request failed: {}",
                           cut ? *cut
                               : fmt::format("{}: {}", curl_easy_strerror(rc),
                                             errbuf[0] != 0 ? errbuf : "no details")));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // A redirect answer counts as a failure too. Type and message have fallbacks, so an answer that
  // is not JSON still gives a usable error with at most 200 bytes of the body.
  if (reply.status >= 300) {
    auto j = CheckJSONDepth(reply.body) ? nlohmann::json::parse(reply.body, nullptr, false)
                                        : nlohmann::json();
    std::string type = "UnknownError", message = reply.body.substr(0, 200);
    if (j.is_object()) {
      if (j.contains("__type") && j["__type"].is_string()) {
        type = j["__type"].get<std::string>();
        // "prefix#ThrottlingException" becomes "ThrottlingException". Without a '#', rfind returns
        // npos, npos + 1 wraps to 0, and the whole text stays.
        type = type.substr(type.rfind('#') + 1);
      }
      for (const char* key : {"message", "Message"})
        if (j.contains(key) && j[key].is_string()) message = j[key].get<std::string>();
    }
    curl_header* rid = nullptr;
    std::string requestID;
    // The header structure belongs to the handle, so its value is copied into a string.
    if (curl_easy_header(easy, "x-amzn-RequestId", 0, CURLH_HEADER, -1, &rid) == CURLHE_OK)
      requestID = rid->value;
    retry = RetryableServiceError(reply.status, type);
    return Err(fmt::format("{}: {} (status code: {}, request id: {})", type, message, reply.status,
                           requestID));
  }
  return reply.body;
}

Result<config::ParameterPage> SsmParameterStore::GetParametersByPath(const std::string& path,
                                                                     const std::string& nextToken) {
  // An empty token or a different path starts a new read and resets the counters, but not the
  // deadline.
  if (nextToken.empty() || path != path_) {
    path_ = path;
    pages_ = 0;
    parameters_ = 0;
  }
  // A read that did not finish in time is a failure: half a configuration is not applied.
  if (Clock::now() >= deadline_)
    return Err(fmt::format("parameter store: reading {} did not finish within {} ({} pages read)",
                           strconv::Quote(path), FormatDuration(limits_.TotalTime), pages_));
  // WithDecryption asks the service to return SecureString values as plain text, so the answers
  // may hold secrets and should not be logged.
  nlohmann::json req = {{"Path", path}, {"WithDecryption", true}};
  if (!nextToken.empty()) req["NextToken"] = nextToken;
  auto body = postWithRetries(req.dump());
  if (!body) return Err(body.error());
  if (body->empty()) return Err("unexpected EOF");
  // The depth is checked before parsing, so deeply nested input never reaches the parser.
  if (auto deep = CheckJSONDepth(*body); !deep)
    return Err("SerializationError: failed decoding JSON RPC response: " + deep.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return Err("SerializationError: failed decoding JSON RPC response");

  config::ParameterPage page;
  if (j.contains("Parameters") && j["Parameters"].is_array()) {
    for (const auto& p : j["Parameters"]) {
      // Entries without a usable name are skipped. One with a name but no string value is kept
      // with an empty optional, so the caller can tell it from an empty value.
      if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string()) continue;
      config::Parameter param{p["Name"].get<std::string>(), std::nullopt};
      if (p.contains("Value") && p["Value"].is_string())
        param.Value = p["Value"].get<std::string>();
      page.Parameters.push_back(std::move(param));
    }
  }
  if (j.contains("NextToken") && j["NextToken"].is_string())
    page.NextToken = j["NextToken"].get<std::string>();
  pages_++;
  parameters_ += page.Parameters.size();
  // Clearing the token makes the caller see an ordinary last page, so the parameters read so far
  // are kept. With a limit of 2, a second page that still carries a token ends the read there.
  if (!page.NextToken.empty() && pages_ >= limits_.MaxPagesPerPath) {
    log::Warnf(
        "parameter store: stopped reading {} after {} pages (the page limit); {} "
        "parameters read",
        strconv::Quote(path), pages_, parameters_);
    page.NextToken.clear();
  } else if (page.NextToken.empty()) {
    log::Printf("parameter store: {} parameters under {} in {} pages", parameters_,
                strconv::Quote(path), pages_);
  }
  return page;
}

// The settings are resolved anew on each call of the returned function, not here, so each store
// starts with current credentials and its own deadline.
config::ParameterStoreFactory MakeParameterStoreFactory(TransportMaker makeTransport,
                                                        net::EnvLookup env,
                                                        ParameterStoreLimits limits) {
  return [makeTransport = std::move(makeTransport), env = std::move(env),
          limits]() -> Result<std::unique_ptr<config::ParameterStore>> {
    auto aws = LoadAwsSettings(env);
    if (!aws) return Err(aws.error());
    auto transport = makeTransport();
    if (!transport) return Err("bad proxy: " + transport.error());
    // Only the source of the credentials is logged, not the keys. This must stay ahead of the
    // return, which moves the settings into the store.
    log::Printf("parameter store: region {}, endpoint {}, credentials from {}", aws->Region,
                net::RedactURL(aws->Endpoint), aws->Credentials.Source);
    return std::unique_ptr<config::ParameterStore>(
        std::make_unique<SsmParameterStore>(std::move(*aws), std::move(*transport), limits));
  };
}

}  // namespace qv::api
