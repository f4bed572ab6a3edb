// IP addresses and TCP endpoints as the capture code handles them: four or sixteen
// address bytes in network order, with the classification and text forms the device
// and binding logic relies on (an IPv4-mapped IPv6 address counts and prints as IPv4;
// IPv6 prints in the compressed form of RFC 5952).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::capture {

struct IpAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16; 0 for no address

  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V6(std::span<const uint8_t, 16> b);
  // Dotted IPv4 or textual IPv6 (no zone, no brackets); nothing for anything else.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool Valid() const { return len == 4 || len == 16; }
  // The IPv4 form of an IPv4 or IPv4-mapped address; nothing otherwise.
  std::optional<IpAddr> To4() const;
  bool IsV4() const { return To4().has_value(); }
  // The 16-byte form (IPv4 becomes IPv4-mapped).
  std::array<uint8_t, 16> To16() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsGlobalUnicast() const;

  // Dotted quad for IPv4 and IPv4-mapped, compressed IPv6 otherwise, "<nil>" when empty.
  std::string String() const;

  // Equal addresses compare equal whatever their length (1.2.3.4 == ::ffff:1.2.3.4).
  bool operator==(const IpAddr& other) const { return To16() == other.To16(); }
};

// Compressed text of 16 IPv6 address bytes (mapped addresses print as a dotted quad).
std::string FormatIPv6(std::span<const uint8_t, 16> b);

struct TcpAddr {
  IpAddr IP;
  uint16_t Port = 0;
  // "a.b.c.d:port" or "[v6]:port".
  std::string String() const;
  bool operator==(const TcpAddr& other) const = default;
};

}  // namespace qv::capture
