/*
 * Turns endpoint text into normalised bind strings and TCP endpoints. ParseBindings strips an
 * optional namespace wrapper, splits the rest at commas and hands each element to GetBindStr or,
 * when resolving, to GetOrResolveBindStr. Both print through endpointText, so one endpoint written
 * in several ways ends up with one spelling. ResolveTCPAddr is a separate path over SplitHostPort
 * that reports failures as error text, where the bind functions just come back empty. Host names
 * go through lookupHost, which blocks until the system resolver answers.
 */
#include "capture/bindings.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace qv::capture {

namespace {

std::string endpointText(const IpAddr& ip, uint16_t port) {
  if (auto v4 = ip.To4()) return TcpAddr{*v4, port}.String();
  return TcpAddr{ip, port}.String();
}

std::string bindFrom(std::string_view addr, std::string_view port) {
  auto ip = IpAddr::Parse(addr);
  auto p = ParsePort(port);
  if (!ip || !p) return {};
  return endpointText(*ip, *p);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Every address the resolver gives for `host`, one per address, in resolver order.
Result<std::vector<IpAddr>> lookupHost(const std::string& host) {
  // Without a socket type getaddrinfo lists an address once per type, and callers would get
  // duplicates.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw); rc != 0) {
    return Err(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  // Takes ownership only after the error check, because `raw` holds a list only on success.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::vector<IpAddr> out;
  for (const addrinfo* a = raw; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      // The address is stored in network byte order, so its bytes are already the octets from left
      // to right on any host.
      const auto* b =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
      out.push_back(IpAddr::V4(b[0], b[1], b[2], b[3]));
    } else if (a->ai_family == AF_INET6) {
      const auto* b =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      out.push_back(IpAddr::V6(std::span<const uint8_t, 16>(b, 16)));
    }
  }
  // Entries of other families are skipped, so a successful lookup can still leave nothing.
  // ResolveTCPAddr calls front() on the result and needs it non-empty.
  if (out.empty()) return Err(fmt::format("lookup {}: no such host", host));
  return out;
}

}  // namespace

std::vector<std::string_view> SplitList(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    // Empty parts are kept: "a,,b" gives "a", "" and "b". The parts are views into `text` and live
    // only as long as its bytes.
    out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Bindings::GetBinds() const {
  std::string out;
  for (const auto& b : bind_) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& b) { return !b.empty() && b.front() == '['; });
}

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return fmt::format("{}@({})", namespace_, GetBinds());
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // The limit of five digits keeps `v` at 99999 or less, so the sum cannot overflow before the
  // range check. "00080" gives 80, while "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return {};
  if (text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return {};
    return bindFrom(text.substr(1, close - 1), text.substr(close + 2));
  }
  const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  const size_t last = text.rfind(':');
  if (colons == 0) return {};
  // Shorthand for the unspecified address: "0:3306" gives "[::]:3306".
  if (colons == 1 && text.substr(0, 2) == "0:") {
    auto p = ParsePort(text.substr(2));
    if (!p) return {};
    return endpointText(*IpAddr::Parse("::"), *p);
  }
  if (text.size() < 4) return {};
  if (colons == 1) {
    if (last <= 6) return {};
    return bindFrom(text.substr(0, last), text.substr(last + 1));
  }
  // Several colons without brackets mean an IPv6 address, and the last group is taken as the port:
  // "::1:3306" gives "[::1]:3306".
  return bindFrom(text.substr(0, last), text.substr(last + 1));
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // Text that is already a bind string returns here without a lookup.
  if (auto b = GetBindStr(text); !b.empty()) return {b};
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos || last == 0 || last + 1 == text.size()) return {};
  std::string_view host = text.substr(0, last);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  // Checked before the lookup, so a bad port costs no resolver call.
  auto port = ParsePort(text.substr(last + 1));
  if (!port) return {};
  auto addrs = lookupHost(std::string(host));
  // The resolver's message is dropped; the caller sees only an empty list.
  if (!addrs) return {};
  std::vector<std::string> out;
  for (const auto& ip : *addrs) out.push_back(endpointText(ip, *port));
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view binds = text;
  if (text.find('@') != std::string_view::npos) {
    const size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view first = text.substr(0, at);
    std::string_view second = text.substr(at + 2);
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    ns = std::string(first);
    binds = second.substr(0, second.size() - 1);
  }
  std::vector<std::string> out;
  // One bad element rejects the whole option. Empty text arrives as a single empty element and
  // fails here as well.
  for (std::string_view element : SplitList(binds, ',')) {
    if (resolve) {
      auto got = GetOrResolveBindStr(element);
      if (got.empty()) return std::nullopt;
      out.insert(out.end(), got.begin(), got.end());
    } else {
      auto got = GetBindStr(element);
      if (got.empty()) return std::nullopt;
      out.push_back(std::move(got));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  if (out.empty()) return std::nullopt;
  return Bindings(std::move(out), std::move(ns));
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, last);
  if (!host.empty() && host.front() == '[') {
    // Also stops a lone "[", so at least two characters are left when the brackets are cut off
    // below.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets here
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // The port is passed on unchecked and may be empty, as in "db:"; ResolveTCPAddr refuses that
  // through ParsePort.
  return std::make_pair(std::string(host), std::string(text.substr(last + 1)));
}

Result<TcpAddr> ResolveTCPAddr(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts) return Err(fmt::format("address {}: missing port in address", text));
  auto port = ParsePort(parts->second);
  if (!port) return Err(fmt::format("address {}: invalid port", text));
  if (parts->first.empty()) return TcpAddr{*IpAddr::Parse("0.0.0.0"), *port};
  if (auto ip = IpAddr::Parse(parts->first)) return TcpAddr{*ip, *port};
  auto addrs = lookupHost(parts->first);
  if (!addrs) return Err(addrs.error());
  auto v4 = std::find_if(addrs->begin(), addrs->end(), [](const IpAddr& a) { return a.IsV4(); });
  return TcpAddr{v4 != addrs->end() ? *v4 : addrs->front(), *port};
}

}  // namespace qv::capture
