/*
 * Parses, classifies and prints IP addresses held as a byte array plus a length, 4 for IPv4 in the
 * leading bytes or 16 for IPv6. The classifying methods and String go through To4 first, so an
 * IPv4-mapped IPv6 address behaves like the IPv4 address inside it. Parse and V6 keep the mapped
 * form as given.
 */
#include "capture/ipaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace qv::capture {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& b) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
}

}  // namespace

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.len = 4;
  return ip;
}

IpAddr IpAddr::V6(std::span<const uint8_t, 16> b) {
  IpAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  ip.len = 16;
  return ip;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // inet_pton wants a terminated string; an address text is never long.
  if (text.empty() || text.size() > 63) return std::nullopt;
  char buf[64];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  IpAddr ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.len = 4;
  } else {
    if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.len = 16;
  }
  return ip;
}

std::optional<IpAddr> IpAddr::To4() const {
  if (len == 4) return *this;
  // The IPv4 address sits in the last four bytes, behind the 12-byte prefix.
  if (len == 16 && isMapped(bytes)) return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::nullopt;
}

std::array<uint8_t, 16> IpAddr::To16() const {
  if (len != 4) return bytes;
  std::array<uint8_t, 16> out{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), out.begin());
  std::copy(bytes.begin(), bytes.begin() + 4, out.begin() + 12);
  return out;
}

bool IpAddr::IsUnspecified() const {
  if (auto v4 = To4())
    return v4->bytes[0] == 0 && v4->bytes[1] == 0 && v4->bytes[2] == 0 && v4->bytes[3] == 0;
  if (len != 16) return false;
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool IpAddr::IsLoopback() const {
  if (auto v4 = To4()) return v4->bytes[0] == 127;
  if (len != 16) return false;
  return std::all_of(bytes.begin(), bytes.begin() + 15, [](uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

bool IpAddr::IsMulticast() const {
  // The top four bits must be 1110, which covers first octets 224 to 239.
  if (auto v4 = To4()) return (v4->bytes[0] & 0xf0) == 0xe0;
  return len == 16 && bytes[0] == 0xff;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return v4->bytes[0] == 169 && v4->bytes[1] == 254;
  // fe80::/10 fixes only the top two bits of the second byte, so 0x80 to 0xbf match.
  return len == 16 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddr::IsLinkLocalMulticast() const {
  if (auto v4 = To4()) return v4->bytes[0] == 224 && v4->bytes[1] == 0 && v4->bytes[2] == 0;
  // The low half of the second byte is the scope, 2 for link-local. The flag bits above it are
  // ignored, so ff12:: matches as well as ff02::.
  return len == 16 && bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

bool IpAddr::IsGlobalUnicast() const {
  if (!Valid()) return false;
  if (auto v4 = To4()) {
    const auto& b = v4->bytes;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  }
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string FormatIPv6(std::span<const uint8_t, 16> b) {
  std::array<uint8_t, 16> a;
  std::copy(b.begin(), b.end(), a.begin());
  if (isMapped(a)) return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);

  uint16_t words[8];
  // Each pair is big-endian: 0x20, 0x01 gives 0x2001.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero words (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(40);
  for (int i = 0; i < 8; ++i) {
    // For 2001:db8::1 the run starts at word 2 and is 5 long. "::" is written, `i` moves to 6 and
    // the loop steps to 7; the trailing ":" then prevents another separator before "1". Without a
    // run, bestStart is -1 and never matches.
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", words[i]);
  }
  return out;
}

std::string IpAddr::String() const {
  if (auto v4 = To4()) {
    return fmt::format("{}.{}.{}.{}", v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]);
  }
  if (len == 16) return FormatIPv6(std::span<const uint8_t, 16>(bytes));
  return "<nil>";
}

std::string TcpAddr::String() const {
  // An invalid address prints as an empty host, so port 80 gives ":80" and not "<nil>:80".
  if (IP.IsV4() || !IP.Valid()) return fmt::format("{}:{}", IP.Valid() ? IP.String() : "", Port);
  // Brackets keep the colons of the address apart from the one before the port.
  return fmt::format("[{}]:{}", IP.String(), Port);
}

}  // namespace qv::capture
