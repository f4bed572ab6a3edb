// Proxy addresses, the per-host bypass rules and the choices NetSetup makes from them.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "net/net_setup.h"
#include "net/root_certs.h"
#include "net/socks5.h"

namespace qv::net {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

Result<std::shared_ptr<const Dialer>> fromText(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return Err(u.error());
  return FromURL(*u, Direct());
}

TEST(FromURL, SocksWithoutPortUsesDefaultPortAndCredentials) {
  auto d = fromText("socks5://alice:s%40cret@proxy");
  ASSERT_TRUE(d) << d.error();
  auto* s = dynamic_cast<const socks5*>(d->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "proxy:1080");
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->password, "s@cret");
  EXPECT_EQ(s->network, "tcp");
}

TEST(FromURL, Errors) {
  struct Case {
    std::string_view url, error;
  } cases[] = {
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", "proxy: invalid port in proxy:65536"},
      {"socks5://proxy:", "proxy: invalid Host proxy::1080"},
      {"socks5:proxy", "proxy: invalid URL"},
      {"socks5:///path", "proxy: invalid URL"},
      {"ftp://proxy:21", "proxy: unknown scheme: ftp"},
  };
  for (const auto& c : cases) {
    auto d = fromText(c.url);
    ASSERT_FALSE(d) << c.url;
    EXPECT_EQ(d.error(), c.error) << c.url;
  }
}

TEST(NetSetup, BadProxyURIs) {
  struct Case {
    std::string_view uri, error;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"proxy:3128", "unknown scheme proxy"},
      {"://proxy", "parse \"://proxy\": missing protocol scheme"},
      {"http://proxy:x1", "parse \"http://proxy:x1\": invalid port \":x1\" after host"},
      // The password never shows in an error.
      {"socks5://bob:hunter2@proxy:12ab",
       "parse \"socks5://bob:xxxxx@proxy:12ab\": invalid port \":12ab\" after host"},
      {"http://a b@proxy", "parse \"http://a b@proxy\": net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    auto t = BuildTransport(c.uri, false, false, envOf({}));
    ASSERT_FALSE(t) << c.uri;
    EXPECT_EQ(t.error(), c.error) << c.uri;
  }
  for (std::string_view ok :
       {"", "auto", "http://proxy:3128", "https://u:p@proxy", "socks://proxy", "SOCKS5://proxy:1"})
    EXPECT_TRUE(BuildTransport(ok, true, true, envOf({}))) << ok;
}

// A dialer that only records where it was asked to go.
class Recorder final : public Dialer {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  Result<UniqueFd> Dial(std::string_view, std::string_view address) const override {
    last = std::string(address);
    return Err(name_);
  }
  mutable std::string last;

 private:
  std::string name_;
};

TEST(PerHost, BypassRules) {
  auto proxy = std::make_shared<Recorder>("proxy");
  auto direct = std::make_shared<Recorder>("direct");
  PerHost p(proxy, direct);
  p.AddFromString(
      " *.corp.example., 10.1.0.0/16, db.example.com ,, 192.168.1.7, fd00::/8, "
      "bad/99, ::1, *.zone");
  struct Case {
    std::string_view address, via;
  } cases[] = {
      {"a.corp.example:443", "direct"},
      {"x.y.corp.example:443", "direct"},
      {"corp.example:443", "direct"},
      {"notcorp.example:443", "proxy"},
      {"10.1.200.3:443", "direct"},
      {"10.2.0.1:443", "proxy"},
      {"db.example.com:443", "direct"},
      {"www.db.example.com:443", "proxy"},
      {"192.168.1.7:80", "direct"},
      {"192.168.1.8:80", "proxy"},
      {"[fd12::1]:443", "direct"},
      {"[fe80::1]:443", "proxy"},
      {"[::1]:443", "direct"},
      {"a.zone:1", "direct"},
      {"zone:1", "direct"},
      {"api.example.net:443", "proxy"},
  };
  for (const auto& c : cases) {
    auto r = p.Dial("tcp", c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.via) << c.address;
  }
  EXPECT_FALSE(p.Dial("tcp", "no-port"));
}

TEST(FromEnvironment, SocksVariablesInOrderAndNoProxy) {
  // Without any SOCKS variable the direct dialer comes back.
  EXPECT_EQ(FromEnvironment(envOf({{"HTTPS_PROXY", "http://p:3128"}})), Direct());
  // A bad value is skipped silently; the next variable wins.
  auto d = FromEnvironment(envOf({{"SOCKS_SERVER", "socks5://h:0"}, {"ALL_PROXY", "sp:1081"}}));
  auto* s = dynamic_cast<const socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "sp:1081");
  d = FromEnvironment(envOf({{"all_proxy", "socks5://x:y@sp"}}));
  s = dynamic_cast<const socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "sp:1080");
  EXPECT_EQ(s->user, "x");
  EXPECT_EQ(FromEnvironment(envOf({{"ALL_PROXY", "http://p:3128"}})), Direct());

  d = FromEnvironment(envOf({{"ALL_PROXY", "sp:1081"}, {"no_proxy", "*.local,10.0.0.0/8,db"}}));
  auto* ph = dynamic_cast<const PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_TRUE(ph->Bypasses("a.local"));
  EXPECT_TRUE(ph->Bypasses("local"));
  EXPECT_TRUE(ph->Bypasses("10.9.9.9"));
  EXPECT_TRUE(ph->Bypasses("db"));
  EXPECT_FALSE(ph->Bypasses("db2"));
  EXPECT_FALSE(ph->Bypasses("11.0.0.1"));
}

TEST(EmbeddedRootCerts, ParsedOnceAndShared) {
  auto first = EmbeddedRootCerts();
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(EmbeddedRootCertCount(), 100u);
  auto second = EmbeddedRootCerts();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->data(), second->data());
  EXPECT_TRUE(first->starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST(SplitHostPort, Forms) {
  auto hp = SplitHostPort("[::1]:80");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "::1");
  EXPECT_EQ(hp->Port, "80");
  EXPECT_FALSE(SplitHostPort("a:b:c"));
  EXPECT_FALSE(SplitHostPort("host"));
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(RedactURL("socks5://u:p@h:1/x@y"), "socks5://u:xxxxx@h:1/x@y");
  EXPECT_EQ(RedactURL("socks5://u@h:1"), "socks5://u@h:1");
}

}  // namespace
}  // namespace qv::net
