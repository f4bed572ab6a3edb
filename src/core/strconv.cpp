/*
 * Converts between text and numbers without throwing: a refused input comes back as a NumError,
 * Syntax for a malformed text and Range for a value that does not fit. ParseInt strips the sign
 * and leaves the digits to ParseUint, then checks the signed limits itself. ParseUint and
 * ParseFloat skip underscores while reading and let underscoreOK judge their placement on the
 * unstripped text. FormatFloat and Quote go the other way, producing text.
 */
#include "core/strconv.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/utf8.h"

namespace qv::strconv {
namespace {

// Sets the bit that separates lower from upper case. Only 'X' and 'x' give 'x', so comparing the
// result with a letter is exact, but other bytes may change into something unrelated.
char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Underscores may only separate digits (a base prefix counts as a digit): never
// first, last or doubled.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // Starting in the digit state lets an underscore follow the prefix: "0x_1f" passes, while
    // "_1", "1__0" and "1_" fail.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    // With a hex prefix 'e' is a digit; otherwise it falls through to the "anything else" state,
    // so "1_e5" is refused because its underscore has no digit after it.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Folds only a, and only ASCII letters, so b must be given in lower case.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Printable non-ASCII characters: everything except the C1 controls, the blank and
// format characters outside ASCII, private use and the non-characters.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  // The mask test catches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000)
    return false;
  return true;
}

}  // namespace

std::string_view NumErrorText(NumError e) {
  return e == NumError::Range ? "value out of range" : "parse error";
}

std::expected<uint64_t, NumError> ParseUint(std::string_view s, int base, int bits) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  // Kept with its prefix, because underscoreOK needs to see "0x" to accept hex digits and an
  // underscore right after it.
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" also lands here: no digits remain, the loop does not run and the result is 0.
        // "0x" without digits lands here too and fails as Syntax, since 'x' is no octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (base < 2 || base > 36 || bits < 1 || bits > 64) return std::unexpected(NumError::Syntax);
  // Shifting a 64-bit value by 64 is undefined, so the full width is a separate case.
  const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (1ULL << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::unexpected(NumError::Syntax);
    }
    if (d >= base) return std::unexpected(NumError::Syntax);
    // Overflow is reported as soon as it is met, before the remaining characters are looked at:
    // "300x" with 8 bits gives Range, not Syntax.
    if (n >= cutoff) return std::unexpected(NumError::Range);
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits by now, but adding the digit may still wrap: 18446744073709551610 + 6
    // becomes 0, which the first comparison catches. The second applies the caller's width.
    if (n1 < n || n1 > maxVal) return std::unexpected(NumError::Range);
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return std::unexpected(NumError::Syntax);
  return n;
}

std::expected<int64_t, NumError> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Must precede the shift by bits - 1 below, which is undefined for a width outside 1 to 64.
  if (bits < 1 || bits > 64) return std::unexpected(NumError::Syntax);
  auto un = ParseUint(s, base, bits);
  if (!un) return std::unexpected(un.error());
  // The negative side reaches one further than the positive: with 8 bits the cutoff is 128, so
  // "-128" is accepted and "128" is out of range.
  const uint64_t cutoff = 1ULL << (bits - 1);
  if (!neg && *un >= cutoff) return std::unexpected(NumError::Range);
  if (neg && *un > cutoff) return std::unexpected(NumError::Range);
  // Two's-complement negation keeps the most negative value exact.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

std::expected<bool, NumError> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue)
    if (s == w) return true;
  for (auto w : kFalse)
    if (s == w) return false;
  return std::unexpected(NumError::Syntax);
}

std::expected<double, NumError> ParseFloat(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = neg ? -1.0 : 1.0;
  if (equalFold(body, "inf") || equalFold(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // Equal sizes mean no sign was removed, so "nan" is accepted but "+nan" and "-nan" are not.
  if (body.size() == s.size() && equalFold(body, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  // from_chars would itself take a minus sign or forms such as "nan(1)". Requiring a digit or a
  // point here refuses "+-1" and those words.
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.'))
    return std::unexpected(NumError::Syntax);

  // Declared outside the block because body views it until the number has been read.
  std::string digits;
  if (body.find('_') != std::string_view::npos) {
    if (!underscoreOK(s)) return std::unexpected(NumError::Syntax);
    for (char c : body)
      if (c != '_') digits.push_back(c);
    body = digits;
  }
  auto fmtKind = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && lower(body[1]) == 'x') {
    // A hexadecimal mantissa needs its binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos)
      return std::unexpected(NumError::Syntax);
    body.remove_prefix(2);
    fmtKind = std::chars_format::hex;
    // With the prefix gone, from_chars would accept the minus in "0x-1p3", so a sign here is
    // refused first.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::unexpected(NumError::Syntax);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmtKind);
  if (ec == std::errc::result_out_of_range) return std::unexpected(NumError::Range);
  // from_chars stops at the first character it cannot use, so text left over, as in "1.5kg", makes
  // the whole input invalid.
  if (ec != std::errc() || end != body.data() + body.size())
    return std::unexpected(NumError::Syntax);
  return sign * v;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  // sci is "[-]d[.ddd]e±XX": the shortest digits that read back the same.
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus, so that is skipped, while a minus stays to be read
  // as part of the exponent.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 21) return std::string(sci);

  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digs;
  for (char c : mant)
    if (c != '.') digs.push_back(c);
  const int n = static_cast<int>(digs.size());
  const int dp = exp + 1;  // digits before the decimal point
  // The three layouts by example: 1.2e-04 has dp -3 and gives "0.00012"; 1e+20 has dp 21 and gives
  // a 1 with 20 zeros; 1.2345e+03 has dp 4 and gives "1234.5".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digs;
  } else if (dp >= n) {
    out += digs;
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out += digs.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out += digs.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = utf8::DecodeRune(s);
    // Width 0 on non-empty input marks an undecodable byte. It is escaped alone and skipped by
    // hand, since removing width bytes would never advance the loop.
    if (width == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::strconv
