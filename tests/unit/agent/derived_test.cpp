#include "agent/derived.h"

#include <gtest/gtest.h>

#include "agent/startup.h"

using namespace qv::agent;

TEST(DerivedSettings, ClampsLengths) {
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 65000}, {0, 65000}, {70000, 65000}, {100, 100}, {65000, 65000}}) {
    EXPECT_EQ(ClampDigestLength(in), want) << in;
  }
  EXPECT_EQ(ClampSampleLengths(0, 16384), (std::pair<int64_t, int64_t>{63488, 63488}));
  EXPECT_EQ(ClampSampleLengths(4096, 0), (std::pair<int64_t, int64_t>{4096, 63488}));
  EXPECT_EQ(ClampSampleLengths(4096, 1000), (std::pair<int64_t, int64_t>{4096, 4096}));
  EXPECT_EQ(ClampSampleLengths(70000, 70000), (std::pair<int64_t, int64_t>{63488, 63488}));
}

TEST(DerivedSettings, IPv6AutoFollowsTheBindings) {
  EXPECT_TRUE(IPv6CaptureOn("auto", "127.0.0.1:27017,[::1]:27017"));
  EXPECT_FALSE(IPv6CaptureOn("auto", "127.0.0.1:27017"));
  EXPECT_TRUE(IPv6CaptureOn("true", "127.0.0.1:27017"));
  EXPECT_FALSE(IPv6CaptureOn("false", "[::1]:27017"));
}

TEST(DerivedSettings, SubsamplingScale) {
  EXPECT_EQ(SubsamplingScale(true, 0), 1u);
  EXPECT_EQ(SubsamplingScale(true, 3), 8u);
  EXPECT_EQ(SubsamplingScale(true, 64), 0u);
  EXPECT_EQ(SubsamplingScale(false, 3), 1u);
}

TEST(DerivedSettings, DebugQueryIds) {
  auto ids = ParseDebugQueries("12 0x1 00000000000000ff");
  EXPECT_EQ(ids, (std::set<uint64_t>{12, 255}));
  // A comma-separated list is one unreadable item.
  EXPECT_TRUE(ParseDebugQueries("12,13").empty());
  // Sixteen decimal digits read as a decimal number.
  EXPECT_EQ(ParseDebugQueries("0000000000000123"), (std::set<uint64_t>{123}));
  EXPECT_TRUE(ParseDebugQueries("0").empty());
}

TEST(DerivedSettings, RunDirReplacement) {
  EXPECT_EQ(ReplacePathPart("{RUNDIR}/quorvane/qv-aggregator/x.sock", "/var/run//"),
            "/var/run/quorvane/qv-aggregator/x.sock");
  EXPECT_EQ(ReplacePathPart("{RUNDIR}/../a/./b", "/run/q"), "/run/a/b");
  EXPECT_EQ(ReplacePathPart("127.0.0.1:8034", "/run"), "127.0.0.1:8034");
}

TEST(DerivedSettings, InterfaceBindings) {
  auto lookup = [](std::string_view pattern, bool ipv6) {
    std::vector<std::string> out;
    if (pattern == "eth.*") {
      out = {"10.0.0.1", "10.0.0.1"};
      if (ipv6) out.push_back("fe80::1");
    }
    return out;
  };
  EXPECT_EQ(parseIfaceBinding("eth.*:27017", true, lookup),
            (std::vector<std::string>{"10.0.0.1:27017", "[fe80::1]:27017"}));
  // Invalid items are skipped; the valid ones still count.
  EXPECT_EQ(parseIfaceBinding("eth.*:0,:5,eth.*:65535,eth.*:27018", false, lookup),
            (std::vector<std::string>{"10.0.0.1:27018"}));
}

TEST(DerivedSettings, DerivationsFromOptions) {
  Settings s;
  s.DynSampleText = true;
  s.DisableSampling = true;
  s.CaptureMode = "AUTO";
  s.TagDenylist.Items = {"uuid", "db", "origin"};
  s.Binding = "[::1]:27017";
  s.RunDir = "/tmp/run";
  Derived d = DeriveSettings(s, "localhost:27017");
  EXPECT_FALSE(s.DisableSampling) << "dynamic sampling forces sampling on";
  EXPECT_EQ(d.CaptureMode, qv::tcp::CapSyncMode::Auto);
  EXPECT_TRUE(s.DisableDBMetrics);
  EXPECT_FALSE(s.DisableUserMetrics);
  EXPECT_TRUE(s.DisableCallerMetrics);
  EXPECT_TRUE(d.IPv6);
  EXPECT_EQ(d.BindingAsGiven, "localhost:27017");
  ASSERT_EQ(d.AggregatorURIs.size(), 2u);
  EXPECT_EQ(d.AggregatorURIs[0], "/tmp/run/quorvane/qv-aggregator/qv-aggregator.sock");
}

TEST(DerivedSettingsDeathTest, UnknownCaptureModeIsFatal) {
  Settings s;
  s.CaptureMode = "fast";
  EXPECT_EXIT(DeriveSettings(s, ""), testing::ExitedWithCode(1), "Unknown capture mode");
}
