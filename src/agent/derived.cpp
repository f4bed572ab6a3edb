/*
 * Turns raw option values into ones the agent can work with: paths, length limits, the IPv6
 * switch, the subsampling factor, query ids and bind strings. The functions share no state and do
 * not call one another. None of them reports an error to its caller: numbers out of range fall
 * back to a limit, and unreadable list items are skipped with a warning in the log.
 */
#include "agent/derived.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "core/log.h"
#include "core/split.h"
#include "core/strconv.h"

namespace qv::agent {

// Only the first placeholder is replaced, and a text without one comes back uncleaned. With run
// directory /var/run, {RUNDIR}/a.sock joins to //var/run//a.sock and is cleaned to
// /var/run/a.sock.
std::string ReplacePathPart(std::string_view text, std::string_view runDir) {
  static constexpr std::string_view kPlaceholder = "{RUNDIR}";
  auto at = text.find(kPlaceholder);
  if (at == std::string_view::npos) return std::string(text);
  std::string joined =
      fmt::format("{}/{}/{}", text.substr(0, at), runDir, text.substr(at + kPlaceholder.size()));
  // Clean as a slash path: collapse duplicate slashes, resolve "." and "..".
  bool absolute = !joined.empty() && joined.front() == '/';
  std::vector<std::string> parts;
  for (auto part : Split(joined, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the root of an absolute path it vanishes (/../a
      // gives /a), while a relative path keeps it (a/../../b gives ../b).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(part);
  }
  std::string out = fmt::format("{}{}", absolute ? "/" : "", fmt::join(parts, "/"));
  return out.empty() ? "." : out;
}

std::pair<int64_t, int64_t> ClampSampleLengths(int64_t maxSample, int64_t maxImportant) {
  constexpr int64_t kMax = 63488;
  auto clamp = [](int64_t v) { return (v < 1 || v > kMax) ? kMax : v; };
  maxSample = clamp(maxSample);
  maxImportant = clamp(maxImportant);
  // Raised only after both are clamped: 100 and 50 give 100 and 100, while 0 and 500 give 63488
  // twice.
  return {maxSample, std::max(maxImportant, maxSample)};
}

int64_t ClampDigestLength(int64_t n) {
  return (n < 1 || n > 65000) ? 65000 : n;
}

// Text other than "true" and "false" is handled as automatic, where a binding counts as IPv6 when
// its first character is a bracket, as in [::1]:27017.
bool IPv6CaptureOn(std::string_view supportIPv6, std::string_view cleanedBindings) {
  if (supportIPv6 == "true") return true;
  if (supportIPv6 == "false") return false;
  for (auto item : Split(cleanedBindings, ','))
    if (!item.empty() && item.front() == '[') return true;
  return false;
}

uint64_t SubsamplingScale(bool scaling, uint64_t subsampling) {
  if (!scaling) return 1;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so the test has to come first; 3
  // gives 8.
  return subsampling < 64 ? (uint64_t{1} << subsampling) : 0;
}

std::set<uint64_t> ParseDebugQueries(std::string_view text) {
  std::set<uint64_t> ids;
  std::string all(text);
  for (auto raw : Split(text, ' ')) {
    std::string_view item = raw;
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
      item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
      item.remove_suffix(1);
    if (item.empty()) continue;
    uint64_t v = 0;
    auto dec = std::from_chars(item.data(), item.data() + item.size(), v, 10);
    // The whole item must be consumed, and 0 is refused. Decimal is tried first, so 16 digits
    // without a letter are read as decimal, while 00000000000000ff fails here and becomes 255
    // below.
    if (dec.ec == std::errc() && dec.ptr == item.data() + item.size() && v != 0) {
      ids.insert(v);
      continue;
    }
    v = 0;
    auto hex = std::from_chars(item.data(), item.data() + item.size(), v, 16);
    if (item.size() == 16 && hex.ec == std::errc() && hex.ptr == item.data() + item.size() &&
        v != 0) {
      ids.insert(v);
      continue;
    }
    log::Warnf("debugQueries({}) parsing error for [{}]: {}", all, item,
               "not a decimal number or 16 hexadecimal digits");
  }
  return ids;
}

std::vector<std::string> parseIfaceBinding(
    std::string_view text, bool supportIPv6,
    const std::function<std::vector<std::string>(std::string_view, bool)>& lookup) {
  std::vector<std::string> out;
  bool invalid = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  for (auto item : Split(text, ',')) {
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      invalid = true;
      continue;
    }
    std::string_view host = trim(item.substr(0, colon));
    std::string_view port = trim(item.substr(colon + 1));
    int p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (host.empty() || port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() ||
        p < 1 || p > 65534) {
      invalid = true;
      continue;
    }
    for (const std::string& addr : lookup(host, supportIPv6)) {
      // An IPv6 address needs brackets to keep its colons apart from the port: fe80::1 with 27017
      // becomes [fe80::1]:27017.
      std::string bind = addr.find(':') == std::string::npos ? fmt::format("{}:{}", addr, p)
                                                             : fmt::format("[{}]:{}", addr, p);
      // Two patterns may match the same device, so an address and port already listed is not added
      // again.
      if (std::find(out.begin(), out.end(), bind) == out.end()) out.push_back(bind);
    }
  }
  std::string list = fmt::format("[{}]", fmt::join(out, " "));
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in {}; result={}", strconv::Quote(text),
               list);
  } else {
    log::Printf("parseIfaceBinding: {} -> {}", strconv::Quote(text), list);
  }
  return out;
}

}  // namespace qv::agent
