#include "net/socks5.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/strconv.h"
#include "net/url.h"

namespace qv::net {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kAuthUnavailable = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIP4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIP6 = 4;

std::string_view replyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// The destination as SOCKS5 encodes it: type, then address bytes.
Result<std::vector<uint8_t>> encodeAddress(std::string_view host) {
  std::string h(host);
  std::vector<uint8_t> out;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    out.push_back(kIP4);
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    out.insert(out.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      out.push_back(kIP4);
      out.insert(out.end(), v6.s6_addr + 12, v6.s6_addr + 16);
    } else {
      out.push_back(kIP6);
      out.insert(out.end(), v6.s6_addr, v6.s6_addr + 16);
    }
  } else {
    if (h.size() > 255) return Err("proxy: destination hostname too long: " + h);
    out.push_back(kDomain);
    out.push_back(static_cast<uint8_t>(h.size()));
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

}  // namespace

Result<UniqueFd> socks5::Dial(std::string_view net, std::string_view address) const {
  if (net != "tcp" && net != "tcp4" && net != "tcp6")
    return Err("proxy: no support for SOCKS5 proxy connections of type " + std::string(net));
  auto conn = forward->Dial(network, addr);
  if (!conn) return conn;
  // From here on every failure drops (closes) the connection.
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error());
  auto port = strconv::ParseUint(hp->Port, 10, 64);
  if (!port) return Err("proxy: failed to parse port number: " + hp->Port);
  if (*port < 1 || *port > 0xffff) return Err("proxy: port number out of range: " + hp->Port);
  if (auto st = handshake(conn->get(), hp->Host, static_cast<uint16_t>(*port)); !st)
    return Err(st.error());
  return conn;
}

Status socks5::handshake(int fd, std::string_view host, uint16_t port) const {
  const auto deadline = Clock::now() + handshakeTimeout;
  auto ioFail = [&](std::string_view step, const std::string& err) {
    return Err(fmt::format("proxy: {} SOCKS5 proxy at {}: {}", step, addr, err));
  };
  const std::string at = "proxy: SOCKS5 proxy at " + addr;

  std::vector<uint8_t> greeting;
  if (!user.empty() && user.size() < 256 && password.size() < 256) {
    greeting = {kVersion, 2, kAuthNone, kAuthPassword};
  } else {
    greeting = {kVersion, 1, kAuthNone};
  }
  if (auto st = WriteAll(fd, greeting, deadline); !st)
    return ioFail("failed to write greeting to", st.error());
  std::array<uint8_t, 2> choice{};
  if (auto st = ReadFull(fd, choice, deadline); !st)
    return ioFail("failed to read greeting from", st.error());
  if (choice[0] != kVersion) return Err(fmt::format("{} has unexpected version {}", at, choice[0]));
  if (choice[1] == kAuthUnavailable) return Err(at + " requires authentication");
  // Only a method we offered may be chosen: following any other would send the proxy
  // empty credentials, or speak a protocol we do not know.
  const bool offeredPassword = greeting.size() == 4;
  if (choice[1] != kAuthNone && !(choice[1] == kAuthPassword && offeredPassword))
    return Err(fmt::format("{} chose authentication method {}, which was not offered", at,
                           choice[1]));

  if (choice[1] == kAuthPassword) {
    std::vector<uint8_t> auth{1, static_cast<uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    if (auto st = WriteAll(fd, auth, deadline); !st)
      return ioFail("failed to write authentication request to", st.error());
    std::array<uint8_t, 2> reply{};
    if (auto st = ReadFull(fd, reply, deadline); !st)
      return ioFail("failed to read authentication reply from", st.error());
    if (reply[1] != 0) return Err(at + " rejected username/password");
  }

  auto dest = encodeAddress(host);
  if (!dest) return Err(dest.error());
  std::vector<uint8_t> request{kVersion, kConnect, 0};
  request.insert(request.end(), dest->begin(), dest->end());
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto st = WriteAll(fd, request, deadline); !st)
    return ioFail("failed to write connect request to", st.error());

  std::array<uint8_t, 4> reply{};
  if (auto st = ReadFull(fd, reply, deadline); !st)
    return ioFail("failed to read connect reply from", st.error());
  if (reply[1] != 0) return Err(at + " failed to connect: " + std::string(replyText(reply[1])));

  size_t bound = 0;
  switch (reply[3]) {
    case kIP4:
      bound = 4;
      break;
    case kIP6:
      bound = 16;
      break;
    case kDomain: {
      std::array<uint8_t, 1> len{};
      if (auto st = ReadFull(fd, len, deadline); !st)
        return ioFail("failed to read domain length from", st.error());
      bound = len[0];
      break;
    }
    default:
      return Err(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}", reply[3],
                             addr));
  }
  std::vector<uint8_t> skip(bound);
  if (auto st = ReadFull(fd, skip, deadline); !st)
    return ioFail("failed to read address from", st.error());
  std::array<uint8_t, 2> boundPort{};
  if (auto st = ReadFull(fd, boundPort, deadline); !st)
    return ioFail("failed to read port from", st.error());
  return {};
}

}  // namespace qv::net
