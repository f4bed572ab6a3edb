/*
 * Tests the API client against a loopback HTTP stub: what it puts on the wire, how it reads
 * answers, and what it counts, logs and reports as errors. Each case builds its own stub with a
 * canned answer, points a new client at its base URI, makes calls through the Agents, Events or
 * Queries services and then inspects the recorded requests. Failures come back as error values
 * with a text, so the cases compare substrings or whole messages. The per-client counters start at
 * zero with each client, while the process-wide ones are shared by the whole test binary.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "../../support/log_lines.h"
#include "http_stub.h"

namespace qv::api {
namespace {

using testing::Gunzip;
using testing::HttpAnswer;
using testing::HttpStub;
using testing::StubAnswer;
using testing::StubRequest;

// An empty 200 answer, enough for calls that expect no payload.
StubAnswer ok(const StubRequest&) {
  return HttpAnswer(200, "OK", "");
}

// Collects the client's warnings under a lock, as a client may be used by several threads. The
// returned logger points back to this object, which must therefore live as long as the client may
// log.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> lines;
  Client::Logger logger() {
    return [this](const std::string& w) {
      std::lock_guard l(mu);
      lines.push_back(w);
    };
  }
};

TEST(ClientTest, FixedHeadersGzipBodyAndCountersPerEndpointGroup) {
  HttpStub stub(ok);
  // The base ends in a slash here, yet the target checked below must start with a single one.
  auto c = NewClient(stub.Base() + "/", "tok", nullptr);
  AgentStatus st;
  st.Pid = 42;
  st.Tasks.push_back({"SampleMetrics", "OK", "", 7});
  ASSERT_TRUE(c->Agents.CheckIn(5, "x", st));
  Event e;
  // 2000 equal characters shrink to far less under gzip, which lets the byte counts below tell
  // compressed from plain size.
  e.Message = std::string(2000, 'a');
  ASSERT_TRUE(c->Events.Create(e));

  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v2/hosts/5/agents/x/checkin");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(r.headers.at("accept"), "application/json");
  EXPECT_EQ(r.headers.at("cache-control"), "no-cache, no-store");
  EXPECT_EQ(r.headers.at("pragma"), "no-cache");
  EXPECT_TRUE(r.headers.at("user-agent").starts_with("quorvane"));
  EXPECT_NE(r.headers.at("user-agent").find("-api-client/v0.2.4"), std::string::npos);
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
  auto body = nlohmann::json::parse(Gunzip(r.body));
  EXPECT_EQ(body["pid"], 42);
  EXPECT_EQ(body["tasks"][0]["name"], "SampleMetrics");
  auto ev = nlohmann::json::parse(Gunzip(reqs[1].body));
  EXPECT_EQ(ev["group"], "system");  // an empty group is sent as system

  auto s = c->GetStats();
  EXPECT_EQ(s.Requests, 2u);
  // Bytes are grouped by the first path segment, so a check-in under /hosts/5/... counts for
  // hosts.
  EXPECT_EQ(s.BytesByGroup.at("hosts"), reqs[0].body.size());
  EXPECT_EQ(s.BytesByGroup.at("events"), reqs[1].body.size());
  EXPECT_LT(reqs[1].body.size(), 2000u);  // counted compressed
  EXPECT_EQ(s.BytesSent, reqs[0].body.size() + reqs[1].body.size());
  // The process-wide figures include this client.
  EXPECT_GE(GetStats().Requests, 2u);
}

TEST(ClientTest, ReadOnlyAnswersWritesLocallyButStillReads) {
  HttpStub stub([](const StubRequest&) { return HttpAnswer(200, "OK", "{\"a\":\"b\"}"); });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  c->SetReadOnly(true);
  // A write in read-only mode gets a made-up 200 OK: the stub sees no request and the request
  // counter stays at zero. The GET further down still goes out.
  auto r = c->Queries.BulkCreate({Query{1, 2, "t", "d", {}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_TRUE(stub.Requests().empty());
  EXPECT_EQ(c->GetStats().Requests, 0u);
  auto cfg = c->Agents.GetConfig(1, "x");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->at("a"), "b");
  ASSERT_EQ(stub.Requests().size(), 1u);
  EXPECT_EQ(stub.Requests()[0].method, "GET");
}

struct FailureCase {
  const char* name;
  StubAnswer answer;
  const char* wantError;  // substring
};

TEST(ClientTest, FailingAnswersBecomeErrors) {
  // The redirect points back at the same stub, so following it would show up as a second request.
  // The answer cut short promises 100 bytes, sends 5 and closes, which makes the transfer itself
  // fail; its text is recognised by the quoted URI.
  const FailureCase cases[] = {
      {"redirect", HttpAnswer(302, "Found", "", "Location: /elsewhere\r\n"),
       "api-client does not follow HTTP redirects"},
      {"server error", HttpAnswer(500, "Internal Server Error", "{}"),
       "HTTP Status Code: 500 Internal Server Error [sending "},
      {"not json", HttpAnswer(200, "OK", "<html>"), "invalid JSON answer"},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", true}, "\"http://"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpStub stub([&](const StubRequest&) { return tc.answer; });
    auto c = NewClient(stub.Base(), "tok", nullptr);
    auto r = c->Agents.GetConfig(1, "agent");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(tc.wantError), std::string::npos) << r.error();
    EXPECT_EQ(stub.Requests().size(), 1u);  // never followed, never retried
    EXPECT_EQ(c->GetStats().Requests, 1u);
  }
}

TEST(ClientTest, StatusErrorNamesTheBytesSent) {
  HttpStub stub([](const StubRequest&) { return HttpAnswer(503, "Service Unavailable", ""); });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  auto r = c->Events.Create(Event{});
  ASSERT_FALSE(r);
  // The size in the message is that of the body as it went over the wire, so it is compared with
  // what the stub received, not with the JSON length.
  auto sent = stub.Requests().at(0).body.size();
  EXPECT_EQ(r.error(), "HTTP Status Code: 503 Service Unavailable [sending " +
                           std::to_string(sent) + " bytes]");
}

TEST(ClientTest, TimeLimitCancelsASlowAnswer) {
  HttpStub stub([](const StubRequest&) {
    // The answer takes far longer than the 200 ms limit set below. The stub's destructor waits for
    // this handler, so the case lasts about 1.5 seconds even though the call returns early.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return HttpAnswer(200, "OK", "");
  });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  c->SetTimeout(std::chrono::milliseconds(200));
  Result<Response> r;
  std::vector<std::string> lines;
  {
    // The log is captured only around the call, and the lines are copied out before the capture
    // ends, so the count of two covers this request alone.
    testsupport::CapturedLog log;
    r = c->Agents.CheckIn(1, "a", AgentStatus{});
    lines = log.lines;
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Post \"" + stub.Base()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("request cancelled"), std::string::npos) << r.error();
  // The cancellation is announced, then confirmed once the transfer has stopped.
  const std::string uri = "\"" + stub.Base() + "/v2/hosts/1/agents/a/checkin\"";
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("Cancelling request with uri " + uri), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Request with uri " + uri + " successfully cancelled after "),
            std::string::npos)
      << lines[1];
}

// What the service answers is bounded before it is kept or decoded: its size, and how
// deeply its JSON nests (decoding and printing recurse once per level).
TEST(ClientTest, OversizedAndDeeplyNestedAnswersAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;
  };
  // The first body is one byte over 4 MiB and made of spaces, which is no JSON either, so the
  // expected text shows that size is checked before decoding. The second is about 200000 bytes,
  // well below that limit, and only its depth can refuse it.
  const Case cases[] = {
      {"larger than the limit", std::string(kMaxAnswerBytes + 1, ' '),
       "answer larger than the limit of 4194304 bytes"},
      {"nested 100000 deep",
       "{\"max-conn\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid JSON answer: JSON nested deeper than 32 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpStub stub([&](const StubRequest&) { return HttpAnswer(200, "OK", tc.body); });
    auto c = NewClient(stub.Base(), "tok", nullptr);
    auto r = c->Agents.GetConfig(1, "agent");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(tc.wantError), std::string::npos) << r.error();
  }
  // A stored configuration nested a few levels is read as before.
  HttpStub stub([](const StubRequest&) {
    // The value of x adds four levels, three arrays and an object, to the outer object: five in
    // all, against a limit of 32.
    return HttpAnswer(200, "OK", R"({"max-conn": 5, "x": [[[{"y": 1}]]]})");
  });
  auto r = NewClient(stub.Base(), "tok", nullptr)->Agents.GetConfig(1, "agent");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("max-conn"), "5");
}

TEST(ClientTest, ErrorTextsMaskThePasswordOfTheBaseURI) {
  // The stub is started only to obtain a port and is deleted at once, so that nothing listens
  // there and the connection is refused.
  HttpStub* gone = new HttpStub(ok);
  std::string base = gone->Base();
  delete gone;
  const std::string withUser = "http://ops:pw-never-shown@" + base.substr(7);
  auto c = NewClient(withUser, "tok", nullptr);
  auto r = c->Events.Create(Event{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("pw-never-shown"), std::string::npos) << r.error();
  // The user name stays readable in the error and only the password is replaced.
  EXPECT_NE(r.error().find("http://ops:xxxxx@"), std::string::npos) << r.error();
}

TEST(ClientTest, NoContentGivesAnEmptyConfiguration) {
  // The answer has neither a length nor a close, so the client must know from status 204 that no
  // body follows and not wait for one.
  HttpStub stub([](const StubRequest&) { return StubAnswer{"HTTP/1.1 204 No Content\r\n\r\n"}; });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  auto r = c->Agents.GetConfig(1, "agent");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  // GET carries an empty JSON object as its body.
  EXPECT_EQ(Gunzip(stub.Requests().at(0).body), "{}");
}

TEST(ClientTest, ConfigurationValuesOfOtherJsonKindsAreTakenAsText) {
  HttpStub stub([](const StubRequest&) {
    return HttpAnswer(200, "OK",
                      R"({"max-conn": 300, "dry-run": true, "log-level": "5", "x": null})");
  });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  auto r = c->Agents.GetConfig(1, "agent");
  ASSERT_TRUE(r) << r.error();
  // Numbers and booleans become their JSON text, a string loses its quotes, and a key whose value
  // is null is left out altogether.
  EXPECT_EQ(*r, (std::map<std::string, std::string>{
                    {"max-conn", "300"}, {"dry-run", "true"}, {"log-level", "5"}}));
}

TEST(ClientTest, UnexpectedPayloadIsAWarning) {
  HttpStub stub([](const StubRequest&) { return HttpAnswer(200, "OK", "ok\n"); });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  Warnings w;
  c->SetLogger(w.logger());
  ASSERT_TRUE(c->Agents.CheckIn(5, "x", AgentStatus{}));
  ASSERT_EQ(w.lines.size(), 1u);
  // The payload "ok" plus newline has 3 bytes, and the newline is shown as a dot to keep the
  // warning on one line. The call still succeeds.
  EXPECT_EQ(w.lines[0], "POST /hosts/5/agents/x/checkin unexpected payload[3] \"ok.\"");
}

TEST(ClientTest, ReportConfigNeverSendsSecretsInTheClear) {
  HttpStub stub([](const StubRequest&) { return HttpAnswer(200, "OK", "{}"); });
  auto c = NewClient(stub.Base(), "tok", nullptr);
  // A value is replaced by the word "secret" when its name starts with "secret-" or when it is
  // flagged sensitive. The name "secret" alone does not match, an empty value stays empty so that
  // it can be told from a set one, and an unset value is sent as null.
  std::map<std::string, ConfigElem> opts{
      {"secret-key", {"hunter2", "cmdline", false}},
      {"secret", {"plain", "", false}},
      {"secret-x", {"", "", false}},
      {"api-token", {"tok", "environ", true}},
      {"max-conn", {"100", "", false}},
      {"unset", {std::nullopt, "", false}},
  };
  ASSERT_TRUE(c->Agents.ReportConfig(3, "qv", opts));
  auto r = stub.Requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/v2/hosts/3/agents/qv/config/current?version=1");
  auto body = nlohmann::json::parse(Gunzip(r.body));
  auto& e = body["Elems"];
  EXPECT_EQ(e["secret-key"]["value"], "secret");
  EXPECT_EQ(e["secret-key"]["source"], "cmdline");
  EXPECT_EQ(e["secret"]["value"], "plain");
  EXPECT_EQ(e["secret-x"]["value"], "");
  EXPECT_EQ(e["api-token"]["value"], "secret");
  EXPECT_EQ(e["api-token"]["sensitive"], true);
  EXPECT_EQ(e["max-conn"]["value"], "100");
  // An empty source is left out of the JSON instead of being sent as an empty string.
  EXPECT_FALSE(e["max-conn"].contains("source"));
  EXPECT_TRUE(e["unset"]["value"].is_null());
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
}

TEST(ClientTest, WithoutGzipTheJsonBodyIsSentPlain) {
  HttpStub stub(ok);
  auto c = NewClient(stub.Base(), "tok", nullptr);
  c->SetGzip(false);
  // Raw bytes travel as a JSON string in base64: 01 02 03 becomes AQID, which makes a body of 6
  // bytes with the quotes. Without gzip that is also the number counted.
  ASSERT_TRUE(c->Agents.SendProfile(1, "a", "cpu", "\x01\x02\x03"));
  auto r = stub.Requests().at(0);
  EXPECT_EQ(r.target, "/v2/hosts/1/agents/a/profiles/cpu");
  EXPECT_FALSE(r.headers.contains("content-encoding"));
  EXPECT_EQ(r.body, "\"AQID\"");
  EXPECT_EQ(c->GetStats().BytesByGroup.at("hosts"), r.body.size());
}

TEST(ClientTest, ConnectionRefusedIsAnErrorAndCounted) {
  HttpStub* gone = new HttpStub(ok);
  std::string base = gone->Base();
  delete gone;
  auto c = NewClient(base, "tok", nullptr);
  auto r = c->Events.Create(Event{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Post \"" + base + "/v2/events\""), std::string::npos) << r.error();
  // An attempt that never reached a server still counts as a request.
  EXPECT_EQ(c->GetStats().Requests, 1u);
}

// The group is the text between the first slash and the next one or the end. A path without a
// leading slash, or with nothing after it, falls into "_".
TEST(ClientTest, EndpointGroups) {
  EXPECT_EQ(EndpointGroup("/hosts/5/agents/x/checkin"), "hosts");
  EXPECT_EQ(EndpointGroup("/events"), "events");
  EXPECT_EQ(EndpointGroup("/"), "_");
  EXPECT_EQ(EndpointGroup("events"), "_");
  EXPECT_EQ(EndpointGroup(""), "_");
}

TEST(ClientTest, SharedByTasksAtOnce) {
  HttpStub stub(ok);
  auto c = NewClient(stub.Base(), "tok", nullptr);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // An ASSERT inside the lambda leaves only the lambda, so a failing thread stops early while
      // the others go on.
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(c->Events.Create(Event{}));
    });
  // The threads use the client and the stub by reference, so they must end before the counts are
  // read and before either goes out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->GetStats().Requests, 20u);
  EXPECT_EQ(stub.Requests().size(), 20u);
}

}  // namespace
}  // namespace qv::api
