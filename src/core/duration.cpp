/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing eats the text
 * from the front: the helpers take digits off the view, and ParseDuration scales each number by
 * its unit, adds it to an unsigned total and applies the sign last. Formatting fills a fixed
 * buffer from its end towards its start, each helper handing back the new start index.
 */
#include "core/duration.h"

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/strconv.h"

namespace qv {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                          // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Leading decimal digits; fails when they exceed the range.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Tested before multiplying: kLimit / 10 times ten plus nine still fits in uint64_t, so the
    // second test sees an unwrapped number.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits as x / scale; digits beyond the precision are skipped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Surplus digits are still consumed, or they would be left in front of the unit; x and scale
    // stay paired at the last digit kept.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction v / 10^prec backwards before w without trailing zeros (and without
// the point when the fraction is zero); returns the new start and v / 10^prec.
std::pair<size_t, uint64_t> fmtFrac(std::array<char, 32>& buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are dropped until the first non-zero one: v = 1500 with
    // prec 3 writes ".5" and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Err("time: invalid duration " + strconv::Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = before != s.size();
    }
    // ".5s" and "1.s" pass; a point with no digit on either side does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits in two.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    if (i == 0) return Err("time: missing unit in duration " + strconv::Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& c : kUnits)
      if (c.name == u) unit = &c;
    if (unit == nullptr)
      return Err("time: unknown unit " + strconv::Quote(u) + " in duration " +
                 strconv::Quote(orig));
    // Dividing the limit keeps the product from wrapping; for hours the largest whole number is
    // 2562047.
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    // For "1.5s", f = 5 and scale = 10 add 5 * (1e9 / 10) = 500000000; the cast drops what is
    // below a nanosecond.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A magnitude of 2^63 is valid here and becomes the lowest int64; positive values end one lower,
  // hence the next check.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::array<char, 32> buf{};
  // Index of the first character written. The longest text, "-2562047h47m16.854775808s", takes 25
  // of the 32 bytes.
  size_t w = buf.size();
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  // Unsigned negation is defined even for the lowest int64, whose magnitude the signed type cannot
  // hold.
  if (neg) u = 0 - u;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u: 5400 of them then become 0 before "s", 30 before "m" and 1 before
    // "h", giving "1h30m0s".
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace qv
