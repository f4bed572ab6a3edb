#include "net/url.h"

#include <fmt/format.h>

#include <cctype>

#include "core/strconv.h"

namespace qv::net {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Err(fmt::format("invalid URL escape {}", strconv::Quote(bad)));
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<void> checkHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Err("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!validOptionalPort(rest))
      return Err(fmt::format("invalid port {} after host", strconv::Quote(rest)));
    return {};
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon)))
    return Err(fmt::format("invalid port {} after host", strconv::Quote(host.substr(colon))));
  return {};
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t from = h.starts_with('[') ? h.find(']') : 0;
  if (from == std::string_view::npos) return "";
  size_t colon = h.find(':', from);
  if (h.starts_with('[') && colon != from + 1) return "";
  colon = h.rfind(':');
  if (colon == std::string_view::npos || colon < from) return "";
  return std::string(h.substr(colon + 1));
}

std::string RedactURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" +
         std::string(text.substr(start + at));
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Err(fmt::format("parse {}: {}", strconv::Quote(RedactURL(text)), why));
  };
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");

  URL u;
  std::string_view rest = text;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : text.substr(0, i))
        u.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      rest = text.substr(i + 1);
    }
    break;
  }
  if (size_t frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  if (size_t query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);

  if (!rest.starts_with("//")) {
    if (!u.Scheme.empty() && !rest.starts_with('/')) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (u.Scheme.empty() && first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
    return u;
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
    host = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon));
    if (!user) return fail(user.error());
    u.User = *user;
    u.HasUser = true;
    if (colon != std::string_view::npos) {
      auto password = unescape(userinfo.substr(colon + 1));
      if (!password) return fail("invalid URL escape in password");
      u.Password = *password;
      u.HasPassword = true;
    }
  }
  if (auto st = checkHost(host); !st) return fail(st.error());
  u.Host = std::string(host);
  return u;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Err(fmt::format("address {}: {}", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon)
      return fail(close + 1 < colon ? "too many colons in address" : "missing port in address");
    hp.Host = std::string(address.substr(1, close - 1));
  } else {
    hp.Host = std::string(address.substr(0, colon));
    if (hp.Host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.Host.find_first_of("[]") != std::string::npos ||
      address.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return fail("unexpected bracket in address");
  hp.Port = std::string(address.substr(colon + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace qv::net
