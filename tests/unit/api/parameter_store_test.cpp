// Region, credentials and endpoint found as the AWS SDKs find them, and the bounds on
// reading the parameter store. (Requests and signatures: tests/system/test_paramstore.py.)
#include "api/parameter_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "http_stub.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The fixture writes one credentials file and one config file to a temporary directory and names
// them in base_. Tests call load(), which hands LoadAwsSettings a lookup over a map, so the cases
// don't have to change the variables of the test process.
class AwsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which TearDown removes with all its contents.
    dir_ = fs::temp_directory_path() / ("qv-aws-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The ops section is spaced unevenly on purpose: a blank before the first name, one after
    // AKOPS and one before sops. The test expects plain "AKOPS", so blanks around names and values
    // must be trimmed and the "#" line skipped.
    write("credentials",
          "[default]\naws_access_key_id = AKDEF\naws_secret_access_key = sdef\n"
          "# a comment\n[ops]\n aws_access_key_id=AKOPS \naws_secret_access_key= sops\n"
          "aws_session_token = tops\n");
    // Named profiles are "[profile ops]" here but plain "[ops]" in the credentials file. The
    // cfgonly profile has keys in this file alone, so its case passes only if the search goes on
    // from the credentials file to the config file.
    write("config",
          "[default]\nregion = us-west-2\n[profile ops]\nregion = eu-central-1\n"
          "[profile cfgonly]\nregion = cn-north-1\naws_access_key_id = AKCFG\n"
          "aws_secret_access_key = scfg\n");
    // Turning the EC2 metadata lookup off keeps the results independent of the machine the tests
    // run on.
    base_ = {{"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()},
             {"AWS_CONFIG_FILE", (dir_ / "config").string()},
             {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test loads it.
    std::ofstream(dir_ / name) << text;
  }
  Result<AwsSettings> load(std::map<std::string, std::string> more) {
    auto vars = base_;
    // Entries of the case replace those of base_, which is how MissingPieces points
    // AWS_CONFIG_FILE at a missing file.
    for (auto& [k, v] : more) vars[k] = v;
    return LoadAwsSettings([&](std::string_view n) {
      auto it = vars.find(std::string(n));
      // A variable that isn't set is reported as an empty string, so the loader can't tell unset
      // from empty here.
      return it == vars.end() ? std::string() : it->second;
    });
  }
  fs::path dir_;
  std::map<std::string, std::string> base_;
};

// Each case sets rival sources and names the winner. In the fourth, AWS_PROFILE selects ops, yet
// the key AKENV and the region ap-east-1 from the variables win over AKOPS and eu-central-1.
// AWS_REGION beats AWS_DEFAULT_REGION, and the endpoint variable for SSM beats the general one.
// Without an endpoint variable the address is built from the region, and cn-north-1 gets the
// ".com.cn" ending.
TEST_F(AwsSettingsTest, SourcesInTheSDKOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string region, key, token, endpoint;
  } cases[] = {
      {{}, "us-west-2", "AKDEF", "", "https://ssm.us-west-2.amazonaws.com"},
      {{{"AWS_PROFILE", "ops"}},
       "eu-central-1",
       "AKOPS",
       "tops",
       "https://ssm.eu-central-1.amazonaws.com"},
      {{{"AWS_PROFILE", "cfgonly"}},
       "cn-north-1",
       "AKCFG",
       "",
       "https://ssm.cn-north-1.amazonaws.com.cn"},
      {{{"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "senv"},
        {"AWS_SESSION_TOKEN", "tenv"},
        {"AWS_DEFAULT_REGION", "ap-east-1"},
        {"AWS_PROFILE", "ops"}},
       "ap-east-1",
       "AKENV",
       "tenv",
       "https://ssm.ap-east-1.amazonaws.com"},
      {{{"AWS_REGION", "sa-east-1"},
        {"AWS_DEFAULT_REGION", "ap-east-1"},
        {"AWS_ENDPOINT_URL", "http://all:1"}},
       "sa-east-1",
       "AKDEF",
       "",
       "http://all:1"},
      {{{"AWS_ENDPOINT_URL", "http://all:1"}, {"AWS_ENDPOINT_URL_SSM", "http://ssm:2"}},
       "us-west-2",
       "AKDEF",
       "",
       "http://ssm:2"},
  };
  for (const auto& c : cases) {
    auto aws = load(c.env);
    // This has to be an ASSERT, because the checks below read through aws, which holds no settings
    // after a failure.
    ASSERT_TRUE(aws) << aws.error();
    EXPECT_EQ(aws->Region, c.region);
    EXPECT_EQ(aws->Credentials.AccessKeyID, c.key);
    EXPECT_EQ(aws->Credentials.SessionToken, c.token);
    EXPECT_EQ(aws->Endpoint, c.endpoint);
  }
}

TEST_F(AwsSettingsTest, MissingPieces) {
  // The region comes from a variable, so the credentials are the one thing missing for a profile
  // that neither file has.
  auto aws = load({{"AWS_PROFILE", "nobody"}, {"AWS_REGION", "us-east-1"}});
  ASSERT_FALSE(aws);
  EXPECT_EQ(aws.error(), "NoCredentialProviders: no valid providers in chain");
  // Now both region and credentials are missing, and the region is the one reported.
  aws = load({{"AWS_CONFIG_FILE", (dir_ / "missing").string()}, {"AWS_PROFILE", "nobody"}});
  ASSERT_FALSE(aws);
  EXPECT_EQ(aws.error(), "MissingRegion: could not find region configuration");
}

// A transport that must not be used.
class NoTransport final : public net::HttpTransport {
 public:
  Result<net::RequestGuard> Prepare(CURL*, std::string_view) const override {
    // The failure is recorded here as well as returned, because the store could turn the returned
    // error into a message of its own and hide that a request was tried.
    ADD_FAILURE() << "no request expected";
    return Err("no request expected");
  }
};

TEST(SsmParameterStore, FailsWithoutARequestOnceTheTimeIsOver) {
  ParameterStoreLimits limits;
  // A limit of zero is used up as soon as the read begins, so the store has to give up before it
  // asks the transport for anything.
  limits.TotalTime = std::chrono::milliseconds(0);
  SsmParameterStore store(AwsSettings{"us-east-1", "http://127.0.0.1:1", {"a", "b", "", "t"}},
                          std::make_shared<NoTransport>(), limits);
  auto page = store.GetParametersByPath("/qv/", "tok-2");
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().find("did not finish within"), std::string::npos) << page.error();
}

using testing::HttpAnswer;
using testing::HttpStub;
using testing::StubAnswer;
using testing::StubRequest;

// The type follows a "#", as in "com.amazonaws.ssm#ThrottlingException", so the store has to
// recognise the name within the longer string.
StubAnswer serviceError(int status, const std::string& type) {
  return HttpAnswer(status, "Error",
                    R"({"__type":"com.amazonaws.ssm#)" + type + R"(","message":"no"})");
}

const std::string kOnePage = R"({"Parameters":[{"Name":"/qv/max-conn","Value":"77"}]})";

ParameterStoreLimits quickLimits() {
  ParameterStoreLimits limits;
  // Only the wait between attempts is shortened, to keep the retry tests fast; the other limits
  // keep their defaults.
  limits.RetryBase = std::chrono::milliseconds(10);
  return limits;
}

// Throttling and the service's transient failures are tried again, a few times; other
// failures are final at once.
TEST(SsmParameterStore, ThrottlingAndTransientFailuresAreTriedAgain) {
  struct Case {
    const char* name;
    std::vector<StubAnswer> answers;  // the last one repeats
    bool ok;
    size_t requests;
  };
  // Throttling and denied access both arrive as status 400, so the status alone can't decide
  // whether to try again. The case that is throttled for good ends after 3 requests, the first one
  // included.
  const Case cases[] = {
      {"throttled twice",
       {serviceError(400, "ThrottlingException"), serviceError(400, "ThrottlingException"),
        HttpAnswer(200, "OK", kOnePage)},
       true,
       3},
      {"server error once", {serviceError(503, "ServiceUnavailable"), HttpAnswer(200, "OK", kOnePage)},
       true,
       2},
      {"throttled for good", {serviceError(400, "ThrottlingException")}, false, 3},
      {"access denied", {serviceError(400, "AccessDeniedException")}, false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter is atomic because the stub answers while this thread is blocked in its request.
    std::atomic<size_t> n{0};
    HttpStub stub([&](const StubRequest&) {
      size_t i = n++;
      // The index stops at the last answer: with a single answer, the third request has i = 2 and
      // still gets answer 0.
      return tc.answers[std::min(i, tc.answers.size() - 1)];
    });
    SsmParameterStore store(AwsSettings{"us-east-1", stub.Base(), {"a", "b", "", "t"}},
                            net::SystemTransport(), quickLimits());
    auto page = store.GetParametersByPath("/qv/", "");
    EXPECT_EQ(page.has_value(), tc.ok) << (page ? std::string() : page.error());
    if (page) {
      ASSERT_EQ(page->Parameters.size(), 1u);
      EXPECT_EQ(page->Parameters[0].Value, "77");
    }
    // Counting requests catches a needless retry, which the outcome alone would not show for
    // denied access.
    EXPECT_EQ(stub.Requests().size(), tc.requests);
  }
}

// A store that becomes slow past the time limit in the middle of a read: the read fails
// and nothing of it is applied, not even the pages that did arrive.
TEST(SsmParameterStore, AReadCutByItsTimeLimitAppliesNothing) {
  std::atomic<int> n{0};
  HttpStub stub([&](const StubRequest&) {
    // The first page carries a NextToken, which makes the store ask for a second page.
    if (n++ == 0)
      return HttpAnswer(200, "OK",
                        R"({"Parameters":[{"Name":"/qv/max-conn","Value":"77"}],"NextToken":"t2"})");
    // 2500 ms is well beyond the 1000 ms allowed for the whole read, so the limit strikes while
    // the second page is pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return HttpAnswer(200, "OK", R"({"Parameters":[{"Name":"/qv/log-level","Value":"5"}]})");
  });
  ParameterStoreLimits limits = quickLimits();
  limits.TotalTime = std::chrono::milliseconds(1000);
  config::Config cfg;
  // These defaults differ from the stub's values 77 and 5, so a value applied from either page
  // would show in the checks below.
  int64_t maxConn = 4000, logLevel = 4;
  cfg.Add(&maxConn, "max-conn", "");
  cfg.Add(&logLevel, "log-level", "");
  cfg.MakeParameterStore = [&]() -> Result<std::unique_ptr<config::ParameterStore>> {
    return std::unique_ptr<config::ParameterStore>(std::make_unique<SsmParameterStore>(
        AwsSettings{"us-east-1", stub.Base(), {"a", "b", "", "t"}}, net::SystemTransport(),
        limits));
  };
  auto parsed = cfg.Parse(config::Sources{{"--parameter-store-prefix=/qv"}, {}});
  ASSERT_FALSE(parsed);
  // The flag tells a failed store read apart from other reasons for Parse to fail.
  EXPECT_TRUE(cfg.ParameterStoreFailed());
  EXPECT_EQ(maxConn, 4000);
  EXPECT_EQ(logLevel, 4);
  // An empty source means that nothing has set the option, so the first page left no trace here
  // either.
  EXPECT_EQ(cfg.SourceOf("max-conn"), "");
}

}  // namespace
}  // namespace qv::api
