// Bind strings: the server endpoints the agent is told to monitor, as text.
//
// A bind string is a dotted IPv4 address, ":" and a port, or a bracketed IPv6 address,
// ":" and a port. The binding option is a comma-separated list of them, optionally
// wrapped in a network namespace as "namespace@(binds)".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ipaddr.h"
#include "core/error.h"

namespace qv::capture {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  // The bind strings joined with ",".
  std::string GetBinds() const;
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  const std::string& GetNamespace() const { return namespace_; }
  // True when any bind string is an IPv6 one.
  bool RequiresIPv6() const;
  // The binds, inside "namespace@(...)" when a namespace is set.
  std::string String() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// The parts of `text` between separators (an empty text gives one empty part).
std::vector<std::string_view> SplitList(std::string_view text, char sep);

// Normalises one bind string; empty text when it is not one.
std::string GetBindStr(std::string_view text);

// GetBindStr, or for "host:port" every address the system resolver gives for the host,
// each as a bind string in resolver order. Empty when neither applies.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Parses the binding option; nothing when any element is not a bind string (after
// resolution when `resolve` is set) or the list is empty. Resolved lists are sorted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// The decimal port 0..65535 of a bind string; nothing for anything else.
std::optional<uint16_t> ParsePort(std::string_view text);

// "host:port" or "[host]:port" into its parts; nothing when it has neither form.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

// Resolves "host:port" to one TCP endpoint: an IP address as it is, or a host name
// through the system resolver (its first IPv4 address, else its first address).
Result<TcpAddr> ResolveTCPAddr(std::string_view text);

}  // namespace qv::capture
