/*
 * Turns the binding text into capture devices, each with the address and port pairs to watch on
 * it. GetCaptureDevices picks the device names and has DenormalizeBindings look up the addresses
 * of each one, which then pass through the rules in DenormalizeOnAddresses.
 * CompleteLoopbackDevices runs last, because it copies endpoints that the other devices must
 * already have. Between these steps addresses travel as text, with or without a prefix length, and
 * are parsed where they are matched. SniffableDeviceIPs stands apart: it matches names against the
 * operating system's interfaces and needs no binding text.
 */
#include "capture/netdevice.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "capture/bindings.h"
#include "capture/netif.h"
#include "capture/pcap.h"
#include "core/log.h"
#include "platform/devname.h"

namespace qv::capture {

namespace {

// The separator goes in front of each item but the first, so two items give "[a b]" and an empty
// list gives "[]".
template <typename T, typename F>
std::string listText(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += text(items[i]);
  }
  return out + "]";
}

// The inner call passes two arguments and so selects the template above; it does not recurse.
std::string listText(const std::vector<std::string>& items) {
  return listText(items, [](const std::string& s) { return s; });
}

std::string ipListText(const std::vector<IpAddr>& items) {
  return listText(items, [](const IpAddr& ip) { return ip.String(); });
}

std::optional<IpAddr> parseAddrText(std::string_view text) {
  return IpAddr::Parse(text.substr(0, text.find('/')));
}

const char* family(const IpAddr& ip) {
  return ip.IsV4() ? "(IPv4)" : "(IPv6)";
}

// Which listed devices are monitored. Npcap names real adapters by an identifier in
// braces and lists a loopback adapter; libpcap on Linux lists real interfaces next to
// pseudo-devices that carry no host traffic.
bool monitoredDevice(const Interface& itf) {
#ifdef _WIN32
  return (itf.Flags & kIfUp) && (itf.Name.find('{') != std::string::npos ||
                                 itf.Name == platform::LoopbackPseudoDeviceName());
#else
  // A device that is down or has no address is dropped before its name is looked at. The names are
  // compared as prefixes, so that numbered devices such as usbmon0 are caught too.
  if (!(itf.Flags & kIfUp) || itf.Addresses.empty()) return false;
  static constexpr std::string_view kPseudo[] = {"any",    "nflog", "nfqueue",
                                                 "usbmon", "dbus",  "bluetooth"};
  return std::none_of(std::begin(kPseudo), std::end(kPseudo),
                      [&](std::string_view p) { return itf.Name.starts_with(p); });
#endif
}

// Logs one list on a single line, each item rendered by `describe`. A failed or empty listing
// becomes a warning and nothing is returned, so the report cannot stop the capture from being set
// up.
template <typename T, typename F>
void reportInterfaces(std::string_view tag, const Result<std::vector<T>>& list, F describe) {
  if (!list) {
    log::Warnf("{}: cannot list network interfaces: {}", tag, list.error());
    return;
  }
  if (list->empty()) {
    log::Warnf("{}: no network interfaces detected", tag);
    return;
  }
  std::string line = std::string(tag) + ":";
  for (const auto& itf : *list) line += describe(itf);
  log::Printf("{}", line);
}

// What the capture library and the operating system each list, logged once so that a
// capture problem can be traced to the interfaces the host had.
void logInterfaceReport() {
  reportInterfaces("IFlist/pcap", FindAllDevs(), [](const Interface& d) {
    return fmt::format(" <Iface: {} Flags: {} Addrs: {}>", d.Name, InterfaceFlagsString(d.Flags),
                       ipListText(d.Addresses));
  });
  reportInterfaces("IFlist/net", OsInterfaces(), [](const OsInterface& i) {
    return fmt::format(" <Iface: {} Flags: {} Addrs: {}>", i.Name, InterfaceFlagsString(i.Flags),
                       listText(i.Addrs, [](const IfAddr& a) { return a.String(); }));
  });
}

// The loopback flag has a meaning even when the address list is empty: DenormalizeBindings still
// passes it on to the resulting device.
struct DeviceAddrs {
  std::vector<std::string> addrs;
  bool loopback = false;
};

// The sniffable addresses of one capture device, as the library lists them.
DeviceAddrs deviceAddresses(std::string_view device, bool supportIPv6, bool quiet) {
  DeviceAddrs out;
  auto itf = FindOneDev(device);
  if (!itf) {
    if (!quiet) log::Printf("no iface matches {}", device);
    return out;
  }
  // Set before the check for missing addresses, so that a loopback device without any is still
  // reported as loopback.
  out.loopback = (itf->Flags & kIfLoopback) != 0;
  if (itf->Addresses.empty()) {
    if (!quiet) log::Printf("iface {} has no addr", device);
    return out;
  }
  for (const auto& ip : itf->Addresses) {
    const std::string text = ip.String();
    // Link-local, multicast and unspecified addresses are left out, so a wildcard binding is not
    // expanded to them on this device.
    if (!ip.IsLinkLocalUnicast() && !ip.IsLinkLocalMulticast() && !ip.IsMulticast() &&
        !ip.IsUnspecified()) {
      out.addrs.push_back(text);
      continue;
    }
    // Some drivers give the loopback adapter only a placeholder address; such a
    // device is the one that carries the host's local traffic.
    if (out.loopback && (text == "0.0.0.0" || text.starts_with("169.254."))) {
      if (!quiet) log::Printf("iface {} will be used to sniff localhost", device);
      out.addrs.push_back("127.0.0.1");
      if (supportIPv6) out.addrs.push_back("::1");
    }
  }
  if (out.addrs.empty()) {
    if (!quiet) {
      log::Printf("iface {} does not have sniffable addresses: {}", device,
                  ipListText(itf->Addresses));
    }
  } else if (!quiet) {
    log::Printf("iface {} has addr: {}", device, listText(out.addrs));
  }
  return out;
}

}  // namespace

std::string Netdevice::String() const {
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (const auto& b : Binds) {
    if (!binds.empty()) binds += " | ";
    binds += b.String();
  }
  return fmt::format("{}({}{})", Name, flags, binds);
}

std::string DevicesString(const std::vector<Netdevice>& devices) {
  return listText(devices, [](const Netdevice& d) { return d.String(); });
}

Result<std::vector<std::string>> NetworkDevices() {
  static std::once_flag announced;
  // The notice is logged once per process, however often the devices are listed.
  std::call_once(announced, [] { log::Printf("Using pcap package to list network interfaces"); });
  auto devs = FindAllDevs();
  if (!devs) return Err(fmt::format("Cannot list network interfaces: {}", devs.error()));
  std::vector<std::string> out;
  for (const auto& d : *devs) {
    const bool monitored = monitoredDevice(d);
    log::Debugf("{} <Iface: {}> <Flags: {}> <Desc: {}> <Addrs: {}>",
                monitored ? "Monitoring" : "Ignoring", d.Name, InterfaceFlagsString(d.Flags),
                d.Description, ipListText(d.Addresses));
    if (monitored) out.push_back(d.Name);
  }
  // A listing in which no device qualifies is an error, not an empty success, so callers need no
  // separate check for an empty list.
  if (out.empty()) return Err("No valid network interfaces detected");
  return out;
}

// Finds the addresses of the device and hands them to DenormalizeOnAddresses. The two pseudo
// devices are tested first, since their addresses do not come from a lookup of that name in the
// capture library.
Netdevice DenormalizeBindings(std::string_view bindingText, bool supportIPv6, bool quiet,
                              std::string_view device) {
  if (!quiet) log::Printf("bindingscsv {} iface {}", bindingText, device);
  std::vector<std::string> addrs;
  bool loopback = false;
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    if (!quiet) log::Printf("testing device addr: {}", listText(addrs));
  } else if (device == kAnyDevice) {
    auto host = HostAddrs();
    // A failed lookup and an empty address list both set Err here, and GetCaptureDevices then
    // leaves the device out.
    if (!host || host->empty()) {
      std::string err = fmt::format("iface {} error retrieving addresses: {}", device,
                                    host ? "no addresses" : host.error());
      if (!quiet) log::Warnf("{}", err);
      return {std::string(device), {}, false, std::move(err)};
    }
    // These texts still carry their prefix length and are not filtered as deviceAddresses does, so
    // link-local addresses take part in the wildcard expansion. The loopback flag stays false for
    // this device.
    addrs = std::move(*host);
    if (!quiet) log::Printf("iface {} addresses: {}", device, listText(addrs));
  } else {
    auto found = deviceAddresses(device, supportIPv6, quiet);
    // No usable address is not an error: the device is returned without endpoints.
    // GetCaptureDevices therefore keeps it, and a loopback device can still gain endpoints from
    // CompleteLoopbackDevices.
    if (found.addrs.empty()) return {std::string(device), {}, found.loopback, std::nullopt};
    addrs = std::move(found.addrs);
    loopback = found.loopback;
  }
  return DenormalizeOnAddresses(bindingText, supportIPv6, quiet, device, addrs, loopback);
}

// Works in three steps: find out which IP versions the device has, resolve each binding and fit it
// to them, then sort the endpoints and drop duplicates. A binding that cannot be resolved or does
// not fit is skipped, and the rest still count.
Netdevice DenormalizeOnAddresses(std::string_view bindingText, bool supportIPv6, bool quiet,
                                 std::string_view device, const std::vector<std::string>& addrs,
                                 bool isLoopback) {
  Netdevice out{std::string(device), {}, isLoopback, std::nullopt};
  bool ipv4Capable = false, ipv6Capable = false;
  for (const auto& a : addrs) {
    auto ip = parseAddrText(a);
    if (!ip) {
      if (!quiet) log::Printf("non-IP addr discarded: <nil> parsed from {}", a);
      continue;
    }
    if (ip->IsV4()) {
      ipv4Capable = true;
    } else {
      ipv6Capable = true;
      // An unspecified IPv6 address on the device counts for both versions, so IPv4 bindings are
      // accepted as well.
      if (ip->IsUnspecified()) ipv4Capable = true;
    }
  }
  if (!ipv4Capable && !ipv6Capable) {
    out.Err = fmt::format("iface {} does not support IPv4 nor IPv6", device);
    if (!quiet) log::Warnf("{}", *out.Err);
    return out;
  }

  std::vector<TcpAddr> endpoints;
  for (std::string_view bind : SplitList(bindingText, ',')) {
    auto resolved = ResolveTCPAddr(bind);
    if (!resolved) {
      if (!quiet) log::Warnf("Unable to resolve TCP address {}: {}", bind, resolved.error());
      continue;
    }
    TcpAddr addr = *resolved;
    if (auto v4 = addr.IP.To4()) addr.IP = *v4;
    if (addr.IP.len == 4) {
      if (!ipv4Capable) {
        if (!quiet) {
          log::Debugf("ResolveTCPAddr {} => {} (IPv4) -- skipping (iface !IPv4)", bind,
                      addr.String());
        }
        continue;
      }
      if (!quiet) log::Debugf("ResolveTCPAddr {} => {} (IPv4)", bind, addr.String());
    } else if (supportIPv6 && ipv6Capable) {
      if (!quiet) log::Debugf("ResolveTCPAddr {} => {} (IPv6)", bind, addr.String());
    } else if (addr.IP.IsUnspecified()) {
      TcpAddr any4{IpAddr::V4(0, 0, 0, 0), addr.Port};
      if (!quiet) {
        log::Debugf("ResolveTCPAddr {} => {} (IPv6) => {} (IPv4)", bind, addr.String(),
                    any4.String());
      }
      addr = any4;
    } else {
      if (!quiet) {
        log::Debugf("ResolveTCPAddr {} => {} (IPv6) -- skipping (specific IPv6)", bind,
                    addr.String());
      }
      continue;
    }

    // A specific address is taken as it is, without checking that the device owns it.
    if (!addr.IP.IsUnspecified()) {
      if (!quiet) log::Debugf("ip {} {}", addr.IP.String(), family(addr.IP));
      endpoints.push_back(addr);
      continue;
    }
    if (!quiet) log::Debugf("tcpAddr IP IsUnspecified");
    const bool bindIsV4 = addr.IP.len == 4;
    for (const auto& a : addrs) {
      auto ip = parseAddrText(a);
      if (!ip) {
        if (!quiet) log::Debugf("if {} unable to parse", a);
        continue;
      }
      if (auto v4 = ip->To4()) {
        if (!quiet) log::Debugf("if {} ip {} (IPv4)", a, v4->String());
        endpoints.push_back({*v4, addr.Port});
      } else if (bindIsV4) {
        if (!quiet) log::Debugf("if {} ip {} (IPv6) -- skipping (bind is IPv4)", a, ip->String());
      } else {
        if (!quiet) log::Debugf("if {} ip {} (IPv6)", a, ip->String());
        endpoints.push_back({*ip, addr.Port});
      }
    }
  }

  std::vector<std::pair<std::string, TcpAddr>> byText;
  for (const auto& e : endpoints) byText.emplace_back(e.String(), e);
  std::sort(byText.begin(), byText.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  byText.erase(std::unique(byText.begin(), byText.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               byText.end());
  for (const auto& [text, ep] : byText) {
    if (!quiet) log::Printf("Bind: {} {}", text, family(ep.IP));
    out.Binds.push_back(ep);
  }
  return out;
}

// The first pass gathers endpoints from the other devices, the second adds them to the loopback
// ones. Traffic a host sends to its own address travels over loopback, so it has to be watched
// there too.
void CompleteLoopbackDevices(std::vector<Netdevice>& devices) {
  std::vector<TcpAddr> others;
  std::set<std::string> seen;
  for (const auto& d : devices) {
    if (d.IsLoopback || d.Err) continue;
    for (const auto& b : d.Binds) {
      if (seen.insert(b.String()).second) others.push_back(b);
    }
  }
  for (auto& d : devices) {
    if (!d.IsLoopback || d.Err) continue;
    // Starts from the endpoints the device already has, so running the function again adds
    // nothing.
    std::set<std::string> have;
    for (const auto& b : d.Binds) have.insert(b.String());
    for (const auto& b : others) {
      if (have.insert(b.String()).second) d.Binds.push_back(b);
    }
  }
}

std::vector<Netdevice> GetCaptureDevices(std::string_view captureDevice,
                                         std::string_view bindingText, bool supportIPv6,
                                         bool quiet) {
  static std::once_flag reported;
  // The interface report is written on the first call in the process; later calls skip it.
  std::call_once(reported, logInterfaceReport);

  std::vector<std::string> names;
  if (!captureDevice.empty()) {
    names.emplace_back(captureDevice);
  } else if (auto all = NetworkDevices()) {
    names = std::move(*all);
  } else {
    // The failure is logged and not passed on; the caller then gets an empty device list.
    log::Warnf("{}", all.error());
  }
  std::vector<Netdevice> devices;
  for (const auto& name : names) {
    Netdevice d = DenormalizeBindings(bindingText, supportIPv6, quiet, name);
    if (!d.Err) devices.push_back(std::move(d));
  }
  CompleteLoopbackDevices(devices);
  return devices;
}

std::vector<IpAddr> SniffableDeviceIPs(std::string_view nameExpression, bool supportIPv6) {
  std::vector<IpAddr> out;
  // Quiet keeps RE2 from logging a bad pattern itself; the warning below reports it instead.
  RE2 pattern(nameExpression, RE2::Quiet);
  if (!pattern.ok()) {
    log::Warnf("invalid interface pattern {}: {}", nameExpression, pattern.error());
    return out;
  }
  auto ifs = OsInterfaces();
  if (!ifs) return out;
  std::set<std::string> seen;
  for (const auto& itf : *ifs) {
    // The pattern may match anywhere in the name: "eth" also selects veth0. Use "^eth" to tie it
    // to the start.
    if (!RE2::PartialMatch(itf.Name, pattern)) continue;
    for (const auto& a : itf.Addrs) {
      if (!a.IP.IsGlobalUnicast()) continue;
      IpAddr ip = a.IP;
      // Reducing to four bytes first lets mapped addresses through when IPv6 is off.
      if (auto v4 = ip.To4()) {
        ip = *v4;
      } else if (!supportIPv6) {
        continue;
      }
      if (seen.insert(ip.String()).second) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace qv::capture
