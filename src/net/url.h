// Proxy addresses as URLs: "socks5://user:secret@proxy:1080", "http://proxy:3128".
//
// The reading is deliberately small and strict about the parts a proxy address uses
// (scheme, user information, host and port); a path or query is accepted and ignored.
// Error texts never carry a password: the address is shown with the password replaced.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::net {

struct URL {
  std::string Scheme;  // lower-case; empty when the text has none
  std::string User;    // percent-decoded
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;    // host and optional port as written ("[::1]:1080", "proxy")
  std::string Opaque;  // what follows "scheme:" when no "//" does

  // The host without port and brackets, and the port text ("" when absent).
  std::string Hostname() const;
  std::string Port() const;
};

// Reads a URL; errors read `parse "<url with password hidden>": <reason>`.
Result<URL> ParseURL(std::string_view text);

// The text with the password of its user information replaced by "xxxxx".
std::string RedactURL(std::string_view text);

// "host:port" into its parts ("[v6]:port" too); the errors name the address.
struct HostPort {
  std::string Host;
  std::string Port;
};
Result<HostPort> SplitHostPort(std::string_view address);
// The inverse: brackets an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::net
