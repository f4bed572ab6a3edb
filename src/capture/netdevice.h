// Capture devices and the server endpoints each one must watch.
//
// The binding option names server endpoints, often with an unspecified address
// (0.0.0.0:27017). This turns it into concrete work for the capture: which devices to
// open and, per device, which address and port pairs the capture filter keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ipaddr.h"
#include "core/error.h"

namespace qv::capture {

// Pseudo device for capture files: its addresses are 127.0.0.1 and ::1.
inline constexpr std::string_view kTestDevice = "QVtestDEV";
// Pseudo device for every address of the host.
inline constexpr std::string_view kAnyDevice = "any";

struct Netdevice {
  std::string Name;
  std::vector<TcpAddr> Binds;
  bool IsLoopback = false;
  std::optional<std::string> Err;  // why the device's endpoints cannot be determined

  // "%s(%s%s)": name, then "Error " and/or "IsLoopback ", then the endpoints joined
  // with " | ".
  std::string String() const;
};

// "[" + the devices' text forms separated by blanks + "]".
std::string DevicesString(const std::vector<Netdevice>& devices);

// The capture devices worth monitoring, in the library's order.
Result<std::vector<std::string>> NetworkDevices();

// The endpoints the binding text names on one device. Never fails as a call: problems
// are in the returned device's Err (or an empty endpoint list).
Netdevice DenormalizeBindings(std::string_view bindingText, bool supportIPv6, bool quiet,
                              std::string_view device);

// The endpoint rules applied to a given list of device addresses ("ip" or "ip/prefix"
// texts); DenormalizeBindings after the address lookup.
Netdevice DenormalizeOnAddresses(std::string_view bindingText, bool supportIPv6, bool quiet,
                                 std::string_view device, const std::vector<std::string>& addrs,
                                 bool isLoopback);

// Every candidate device with its endpoints: `captureDevice` alone, or every device of
// NetworkDevices(). Devices with an error are left out; loopback devices also watch
// every endpoint any other device watches.
std::vector<Netdevice> GetCaptureDevices(std::string_view captureDevice,
                                         std::string_view bindingText, bool supportIPv6,
                                         bool quiet);

// Adds to every loopback device without error each endpoint of the non-loopback
// devices without error that it does not have yet.
void CompleteLoopbackDevices(std::vector<Netdevice>& devices);

// Global unicast addresses (IPv4, and IPv6 when supported) of the host's interfaces
// whose name matches the RE2 pattern, each once, in interface and address order.
std::vector<IpAddr> SniffableDeviceIPs(std::string_view nameExpression, bool supportIPv6);

}  // namespace qv::capture
