// The cloud parameter store as a configuration source: GetParametersByPath of AWS
// Systems Manager (JSON 1.1 protocol, Signature Version 4 by libcurl), with the region,
// credentials and endpoint found the way the AWS SDKs find them.
//
// Region: AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the config file,
// then the instance metadata service. Credentials: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), the profile in the shared credentials
// file, the profile in the config file, then the instance role through IMDSv2 (unless
// AWS_EC2_METADATA_DISABLED is true). The profile is AWS_PROFILE (or "default"); the
// files are AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE (or ~/.aws/credentials and
// ~/.aws/config). The endpoint is AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, or the
// region's public one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "net/http_transport.h"
#include "net/proxy.h"

namespace qv::api {

struct AwsCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Source;  // where they came from, for the log (never the values)
};

struct AwsSettings {
  std::string Region;
  std::string Endpoint;
  AwsCredentials Credentials;
};

// Errors: "MissingRegion: could not find region configuration" and
// "NoCredentialProviders: no valid providers in chain".
Result<AwsSettings> LoadAwsSettings(const net::EnvLookup& env = net::OsEnv);

// How far reading may go. The page limit stops paging (with a warning in the log) so a
// service that keeps answering with new continuation tokens cannot hold the start; a read
// still unfinished after TotalTime is an error (nothing of it is applied). Throttling
// answers, server errors and network failures are tried again, as the AWS SDKs do, up to
// MaxAttempts times per page, after a pause that doubles from RetryBase (with jitter).
struct ParameterStoreLimits {
  int MaxPagesPerPath = 100;
  std::chrono::milliseconds TotalTime{std::chrono::minutes(2)};
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(60)};
  int MaxAttempts = 3;
  std::chrono::milliseconds RetryBase{std::chrono::milliseconds(500)};
};

class SsmParameterStore final : public config::ParameterStore {
 public:
  SsmParameterStore(AwsSettings aws, std::shared_ptr<const net::HttpTransport> transport,
                    ParameterStoreLimits limits = {});
  ~SsmParameterStore() override;

  // One page; service errors read "<type>: <message> (status code: N, request id: R)".
  Result<config::ParameterPage> GetParametersByPath(const std::string& path,
                                                    const std::string& nextToken) override;

 private:
  // One request; `retry` tells whether the failure may pass on a later attempt.
  Result<std::string> post(const std::string& body, bool& retry);
  Result<std::string> postWithRetries(const std::string& body);

  AwsSettings aws_;
  std::shared_ptr<const net::HttpTransport> transport_;
  ParameterStoreLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::string path_;  // the path being paged, its pages and parameters so far
  int pages_ = 0;
  size_t parameters_ = 0;
};

// Whether an error answer of the service is worth another attempt: throttling, and the
// service's own transient failures (by status or by error type).
bool RetryableServiceError(long status, std::string_view type);

// The configuration's factory: settings from `env`, the transport from `makeTransport`
// (called when a prefix is configured, after the options of the trial pass are known).
using TransportMaker = std::function<Result<std::shared_ptr<const net::HttpTransport>>()>;
config::ParameterStoreFactory MakeParameterStoreFactory(TransportMaker makeTransport,
                                                        net::EnvLookup env = net::OsEnv,
                                                        ParameterStoreLimits limits = {});

}  // namespace qv::api
