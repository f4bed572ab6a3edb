/*
 * Checks the path from a server binding text to a capture filter. Binding strings are first
 * normalised and parsed into lists, then expanded against device addresses into a Netdevice
 * holding concrete endpoints, and composeBPF turns those endpoints into filter text that libpcap
 * must accept. Most tests walk a table of inputs and exact expected texts, so ordering and spacing
 * are part of what is checked. Several others query the machine's real interfaces and expect a
 * loopback device named "lo"; where the result depends on the host, they check properties instead
 * of full lists.
 */
#include "capture/bindings.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "capture/bpf.h"
#include "capture/netdevice.h"
#include "capture/openlive.h"

namespace qv::capture {
namespace {

TEST(GetBindStr, NormalisesOrRejects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.1.1:27017", "10.1.1.1:27017"},
      {"0:27017", "[::]:27017"},
      {"0:1", "[::]:1"},
      {"[::ffff:10.1.1.1]:27017", "10.1.1.1:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"[2001:DB8::0:1]:65535", "[2001:db8::1]:65535"},
      {"[10.1.1.1]:0", "10.1.1.1:0"},
      {"::1:27017", "[::1]:27017"},  // unbracketed: the last ":" starts the port
      {"0.0.0.0:27017", "0.0.0.0:27017"},
      {"10.1.1.1:70000", ""},
      {"10.1.1.1:", ""},
      {"10.1.1.1", ""},
      {"1.1.1:27017", ""},  // address part too short for the plain form
      {"dbhost:27017", ""},
      {"[::1]27017", ""},
      {"[::1]:", ""},
      {"[zz]:1", ""},
      {"0:", ""},
      {"0:x", ""},
      {"", ""},
      {"10.1.1.1:27a17", ""},
      {"10.1.1.1:-1", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetBindStr(in), want) << in;
}

TEST(GetOrResolveBindStr, ResolvesHostNamesOnly) {
  EXPECT_EQ(GetOrResolveBindStr("10.1.1.1:27017"), std::vector<std::string>{"10.1.1.1:27017"});
  auto local = GetOrResolveBindStr("localhost:27017");
  ASSERT_FALSE(local.empty());
  // Which loopback families "localhost" resolves to depends on the machine, so every result is
  // checked against the two allowed texts instead of an exact list.
  for (const auto& b : local) {
    EXPECT_TRUE(b == "127.0.0.1:27017" || b == "[::1]:27017") << b;
  }
  // Brackets around a host name make no difference to the result; the vectors are compared in
  // order, so both lookups must also agree on ordering.
  EXPECT_EQ(GetOrResolveBindStr("[localhost]:27017"), local);
  // A failed lookup or malformed text gives an empty list. "localhost" without a port is refused
  // too: no default port is filled in.
  for (const char* bad : {"local host:27017", "localhost:", ":27017", "localhost:99999", "a,b:1",
                          "ns@host:1", "host!:1", "[local]host:1", "localhost"}) {
    EXPECT_TRUE(GetOrResolveBindStr(bad).empty()) << bad;
  }
}

TEST(ParseBindings, ListsAndNamespaces) {
  struct Case {
    std::string text;
    bool resolve;
    // nullopt means the whole text is refused. One bad entry, or a trailing comma, rejects the
    // list instead of being dropped, and a namespace is accepted only with a parenthesised,
    // non-empty list after it.
    std::optional<std::vector<std::string>> binds;
    std::string ns;
  };
  const std::vector<Case> cases = {
      {"10.1.1.1:27017", false, {{"10.1.1.1:27017"}}, ""},
      {"ns1@(10.1.1.1:27017)", false, {{"10.1.1.1:27017"}}, "ns1"},
      {"ns1@(10.1.1.1:27017,0:27018)", false, {{"10.1.1.1:27017", "[::]:27018"}}, "ns1"},
      {"ns1@10.1.1.1:27017", false, std::nullopt, ""},
      {"@(10.1.1.1:27017)", false, std::nullopt, ""},
      {"ns1@()", false, std::nullopt, ""},
      {"ns1@(10.1.1.1:27017", false, std::nullopt, ""},
      {"ns1@(a)@(b)", false, std::nullopt, ""},
      {"10.1.1.2:1,10.1.1.1:1", false, {{"10.1.1.2:1", "10.1.1.1:1"}}, ""},
      {"10.1.1.2:1,10.1.1.1:1", true, {{"10.1.1.1:1", "10.1.1.2:1"}}, ""},  // sorted
      {"10.1.1.1:1,", false, std::nullopt, ""},
      {"10.1.1.1:1,bogus", false, std::nullopt, ""},
      {"localhost:27017", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.resolve ? " (resolve)" : ""));
    auto got = ParseBindings(c.text, c.resolve);
    // Must be an ASSERT: a mismatch here would otherwise let the code below dereference an empty
    // c.binds.
    ASSERT_EQ(got.has_value(), c.binds.has_value());
    if (!got) continue;
    EXPECT_EQ(got->GetRawBinds(), *c.binds);
    EXPECT_EQ(got->GetNamespace(), c.ns);
  }
  auto b = ParseBindings("[::1]:27017,10.0.0.1:1", false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->RequiresIPv6());
  EXPECT_EQ(b->GetBinds(), "[::1]:27017,10.0.0.1:1");
  EXPECT_FALSE(ParseBindings("10.0.0.1:1", false)->RequiresIPv6());
  EXPECT_EQ(ParseBindings("ns@(10.0.0.1:1)", false)->String(), "ns@(10.0.0.1:1)");
  auto resolved = ParseBindings("localhost:27017", true);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->GetRawBinds().empty());
}

// Keeps the order of Binds, so comparing the result with a literal vector also checks sorting and
// duplicate removal.
std::vector<std::string> bindTexts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b.String());
  return out;
}

// Wildcard binds are expanded to the device's own addresses, while specific binds are kept if the
// device can carry their family, even when the address is not on that device. An unusable entry
// such as "nonsense" is skipped here, whereas ParseBindings refuses the whole list.
TEST(DenormalizeOnAddresses, EndpointsPerDeviceAddress) {
  struct Case {
    const char* name;
    std::string binding;
    bool ipv6;
    std::vector<std::string> addrs;
    std::vector<std::string> want;
    bool wantErr = false;
  };
  const std::vector<Case> cases = {
      {"unspecified ipv6 bind falls back to ipv4",
       "[::]:27017",
       false,
       {"10.0.0.5"},
       {"10.0.0.5:27017"}},
      {"specific ipv6 bind without ipv6 support", "[fe80::1]:27017", false, {"10.0.0.5"}, {}},
      {"specific ipv4 bind kept on any ipv4 device",
       "10.9.9.9:27017",
       false,
       {"10.0.0.5"},
       {"10.9.9.9:27017"}},
      {"ipv4 bind on an ipv6-only device", "10.9.9.9:27017", true, {"fd00::2/64"}, {}},
      {"ipv4 unspecified bind skips ipv6 addresses",
       "0.0.0.0:27017",
       true,
       {"10.0.0.5/24", "fd00::2/64", "10.0.0.6/24"},
       {"10.0.0.5:27017", "10.0.0.6:27017"}},
      {"ipv6 unspecified bind with ipv6 takes every address",
       "[::]:27017",
       true,
       {"fd00::2/64", "10.0.0.5/24"},
       {"10.0.0.5:27017", "[fd00::2]:27017"}},
      {"ipv6 unspecified makes the device ipv4 capable",
       "10.1.1.1:1",
       false,
       {"::"},
       {"10.1.1.1:1"}},
      {"mapped bind is ipv4", "[::ffff:10.1.1.1]:5", false, {"10.0.0.5"}, {"10.1.1.1:5"}},
      {"duplicates removed and sorted",
       "0.0.0.0:2,10.0.0.5:2,0.0.0.0:1",
       false,
       {"10.0.0.5", "10.0.0.10"},
       {"10.0.0.10:1", "10.0.0.10:2", "10.0.0.5:1", "10.0.0.5:2"}},
      {"unresolvable binds are skipped",
       "nonsense,10.0.0.7:3",
       false,
       {"10.0.0.5"},
       {"10.0.0.7:3"}},
      {"no usable address", "0.0.0.0:1", false, {"garbage"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The addresses are passed in, so "eth9" serves as a label and need not exist on the machine.
    Netdevice d = DenormalizeOnAddresses(c.binding, c.ipv6, true, "eth9", c.addrs, false);
    EXPECT_EQ(d.Name, "eth9");
    // Checked apart from the endpoints, because an empty list is not in itself an error: a bind of
    // the wrong family gives no endpoints and no Err, while a device without a parsable address
    // sets Err.
    EXPECT_EQ(d.Err.has_value(), c.wantErr);
    EXPECT_EQ(bindTexts(d), c.want);
  }
}

TEST(DenormalizeBindings, PseudoAndRealDevices) {
  Netdevice test = DenormalizeBindings("0.0.0.0:27017,[::]:27018", true, false, kTestDevice);
  EXPECT_FALSE(test.Err);
  EXPECT_EQ(bindTexts(test),
            (std::vector<std::string>{"127.0.0.1:27017", "127.0.0.1:27018", "[::1]:27018"}));

  Netdevice lo = DenormalizeBindings("0.0.0.0:27017", false, true, "lo");
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_EQ(bindTexts(lo), std::vector<std::string>{"127.0.0.1:27017"});

  Netdevice any = DenormalizeBindings("0.0.0.0:27017", false, true, kAnyDevice);
  EXPECT_FALSE(any.Err);
  // The full list depends on the host's interfaces, so only the loopback endpoint is looked for.
  auto anyBinds = bindTexts(any);
  EXPECT_NE(std::find(anyBinds.begin(), anyBinds.end(), "127.0.0.1:27017"), anyBinds.end());

  // An unknown device name yields no endpoints but leaves Err unset, so callers cannot rely on Err
  // to notice it.
  Netdevice missing = DenormalizeBindings("0.0.0.0:27017", false, true, "qvnosuchdev0");
  EXPECT_FALSE(missing.Err);
  EXPECT_TRUE(missing.Binds.empty());
}

TEST(Netdevice, TextForm) {
  Netdevice d{"lo", {{*IpAddr::Parse("127.0.0.1"), 1}, {*IpAddr::Parse("::1"), 2}}, true, {}};
  EXPECT_EQ(d.String(), "lo(IsLoopback 127.0.0.1:1 | [::1]:2)");
  // The text shows only the word "Error", not the message. Each flag carries its own trailing
  // space, which is why one remains before the closing bracket when there are no endpoints.
  d.Err = "boom";
  d.Binds.clear();
  EXPECT_EQ(d.String(), "lo(Error IsLoopback )");
  EXPECT_EQ(DevicesString({Netdevice{"a", {}, false, {}}, Netdevice{"b", {}, false, {}}}),
            "[a() b()]");
}

TEST(CaptureDevices, LoopbackWatchesEveryOtherDevicesEndpoints) {
  auto ep = [](const char* ip, uint16_t port) { return TcpAddr{*IpAddr::Parse(ip), port}; };
  std::vector<Netdevice> devs = {
      {"eth0", {ep("10.0.0.5", 27017)}, false, {}},
      {"lo", {ep("127.0.0.1", 27017), ep("10.0.0.5", 27017)}, true, {}},
      {"eth1", {ep("10.0.0.6", 27017), ep("10.0.0.5", 27017)}, false, {}},
      {"broken", {ep("10.0.0.9", 1)}, false, std::string("err")},
      {"lo2", {}, true, std::string("err")},
  };
  CompleteLoopbackDevices(devs);
  EXPECT_EQ(bindTexts(devs[1]),
            (std::vector<std::string>{"127.0.0.1:27017", "10.0.0.5:27017", "10.0.0.6:27017"}));
  EXPECT_EQ(bindTexts(devs[0]), std::vector<std::string>{"10.0.0.5:27017"});
  EXPECT_TRUE(devs[4].Binds.empty());

  // With "lo" as the single selected device there are no other endpoints to take on, so just its
  // own expanded wildcard remains.
  auto live = GetCaptureDevices("lo", "0.0.0.0:27017", false, true);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Name, "lo");
  EXPECT_EQ(bindTexts(live[0]), std::vector<std::string>{"127.0.0.1:27017"});
}

TEST(NetworkDevices, ListsUpDevicesWithAddressesButNoPseudoDevices) {
  auto devs = NetworkDevices();
  ASSERT_TRUE(devs) << devs.error();
  EXPECT_NE(std::find(devs->begin(), devs->end(), "lo"), devs->end());
  // libpcap offers "any" and the nflog entries as capture sources, but they are not network
  // interfaces with addresses of their own.
  for (const auto& d : *devs) {
    EXPECT_NE(d, "any");
    EXPECT_FALSE(d.starts_with("nflog"));
  }
}

TEST(SniffableDeviceIPs, GlobalUnicastOnly) {
  // The loopback device has no global unicast address.
  EXPECT_TRUE(SniffableDeviceIPs("^lo$", true).empty());
  // The first argument is a regular expression over device names. A host with nothing but loopback
  // gives an empty list, and the loop then passes without checking an address.
  for (const auto& ip : SniffableDeviceIPs(".*", true)) {
    EXPECT_TRUE(ip.IsGlobalUnicast()) << ip.String();
  }
  for (const auto& ip : SniffableDeviceIPs(".*", false)) EXPECT_TRUE(ip.IsV4()) << ip.String();
  // An invalid expression gives an empty list instead of an exception.
  EXPECT_TRUE(SniffableDeviceIPs("(", true).empty());
}

TEST(ComposeBPF, FilterTexts) {
  auto ep = [](const char* ip, uint16_t port) { return TcpAddr{*IpAddr::Parse(ip), port}; };
  // Both directions of one endpoint: packets to the server and packets from it.
  const std::string one =
      "(dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017)";
  // The VLAN cases repeat this whole block, because a "vlan" term shifts the header offsets for
  // everything after it in a BPF expression. The untagged form must therefore come first.
  const std::string F = "(ip proto \\tcp and (" + one + "))";
  struct Case {
    const char* name;
    std::vector<TcpAddr> eps;
    // A subsampling of n keeps packets whose client port has its low n bits zero, up to 8 bits.
    // Byte tcp[1] is the low source port byte and tcp[3] the low destination port byte, so both
    // directions of a connection are kept or dropped together. With n = 2 the mask is 3: client
    // port 51000 has low byte 56, and 56 & 3 = 0 keeps it, while 51001 gives 1 and is dropped.
    // IPv6 endpoints are not subsampled.
    int vlanLevel, vlanId, subsampling, link;
    std::string want;
    // True once an endpoint is not IPv4; the filter then opens with "tcp" instead of the IPv4-only
    // "ip proto" form.
    bool nonV4;
  };
  const std::vector<Case> cases = {
      {"two hosts one port",
       {ep("10.0.0.5", 27017), ep("10.0.0.6", 27017)},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst port 27017 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or "
       "(src port 27017 and (src host 10.0.0.5 or src host 10.0.0.6)))",
       false},
      {"single endpoint",
       {ep("10.0.0.5", 27017)},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and (" + one + ")",
       false},
      {"two ports",
       {ep("10.0.0.5", 1), ep("10.0.0.5", 2)},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 1) or (src host 10.0.0.5 and src port "
       "1) or (dst host 10.0.0.5 and dst port 2) or (src host 10.0.0.5 and src port 2))",
       false},
      {"ipv6 endpoint",
       {ep("::1", 27017)},
       0,
       0,
       0,
       1,
       "tcp and ((dst host ::1 and dst port 27017) or (src host ::1 and src port 27017))",
       true},
      {"subsampling 2",
       {ep("10.0.0.5", 27017)},
       0,
       0,
       2,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&3=0) or (src host "
       "10.0.0.5 and src port 27017 and tcp[3]&3=0))",
       false},
      {"subsampling capped at 8: the whole byte",
       {ep("10.0.0.5", 27017)},
       0,
       0,
       12,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 27017 and tcp[3]=0))",
       false},
      {"subsampling uses one term per endpoint even with one port",
       {ep("10.0.0.5", 7), ep("::1", 7)},
       0,
       0,
       1,
       1,
       "tcp and ((dst host 10.0.0.5 and dst port 7 and tcp[1]&1=0) or (src host 10.0.0.5 and src "
       "port 7 and tcp[3]&1=0) or (dst host ::1 and dst port 7) or (src host ::1 and src port 7))",
       true},
      {"vlan level 2 with id",
       {ep("10.0.0.5", 27017)},
       2,
       100,
       0,
       1,
       F + " or ((vlan 100) and " + F + ") or (vlan and " + F + ")",
       false},
      {"vlan level 1 without id",
       {ep("10.0.0.5", 27017)},
       1,
       0,
       0,
       1,
       F + " or (vlan and " + F + ")",
       false},
      {"vlan ignored off ethernet",
       {ep("10.0.0.5", 27017)},
       2,
       100,
       0,
       113,
       "ip proto \\tcp and (" + one + ")",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = composeBPF(true, c.vlanLevel, c.vlanId, c.subsampling, true, c.link, "eth0", c.eps,
                          false, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Text, c.want);
    EXPECT_EQ(got->HasNonIPv4, c.nonV4);
  }

  // A device without endpoints is an error, never an empty filter, which would match all traffic.
  auto none = composeBPF(false, 0, 0, 0, true, 1, "eth0", {}, true, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "composeBPF error: eth0(IsLoopback )");
  // A device error wins even though a usable endpoint is present.
  auto err =
      composeBPF(false, 0, 0, 0, true, 1, "eth0", {ep("10.0.0.5", 1)}, false, std::string("boom"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "composeBPF error: eth0(Error 10.0.0.5:1)");
}

// Every composed filter must be accepted by the library's compiler.
TEST(ComposeBPF, FiltersCompile) {
  auto ep = [](const char* ip, uint16_t port) { return TcpAddr{*IpAddr::Parse(ip), port}; };
  // A dead handle supplies just a link type and snapshot length to the compiler, so no device or
  // capture privilege is needed. Link type 1 matches the one passed to composeBPF.
  pcap_t* dead = pcap_open_dead(1, 65535);
  ASSERT_NE(dead, nullptr);
  // Covers no subsampling, a masked byte and a whole-byte comparison, each with and without nested
  // VLAN blocks, over mixed IPv4 and IPv6 endpoints.
  for (int sub : {0, 3, 8}) {
    for (int vlan : {0, 2}) {
      auto f = composeBPF(true, vlan, 100, sub, true, 1, "eth0",
                          {ep("10.0.0.5", 27017), ep("10.0.0.6", 27017), ep("::1", 27017)}, false,
                          std::nullopt);
      ASSERT_TRUE(f);
      // Zeroed so that pcap_freecode has nothing to release if compilation fails.
      bpf_program prog{};
      EXPECT_EQ(pcap_compile(dead, &prog, f->Text.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
          << f->Text << ": " << pcap_geterr(dead);
      pcap_freecode(&prog);
    }
  }
  pcap_close(dead);
}

TEST(CustomPcapOpenLive, FailuresAreReturned) {
  auto bad = CustomPcapOpenLive("qvnosuchdev0", 1 << 20, 65552, false, 0);
  ASSERT_FALSE(bad);
  // libpcap's codes for "no such device" and "permission denied"; which one appears depends on the
  // privileges the test runs with.
  EXPECT_TRUE(bad.error() == "(errnum=-5)" || bad.error() == "(errnum=-8)") << bad.error();
  // "lo" exists, so the error comes from the buffer size and not from the device.
  auto neg = CustomPcapOpenLive("lo", -1, 65552, false, 0);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "negative buffer size");
}

}  // namespace
}  // namespace qv::capture
